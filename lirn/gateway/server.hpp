#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lirn/gateway/admission.hpp"
#include "lirn/gateway/config.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::gateway {

class Closer;
class GatewayService;
class LogLimiter;

// The limits that keep one client from holding the gateway. A deployment runs with the
// defaults; a test may pass smaller ones to the Server it starts itself.
struct ServerLimits {
  // The whole head must have arrived this long after the connection was accepted, and
  // the whole body this long after the head (monotonic clock, whatever trickles in).
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds body_time{30'000};
  // The whole answer must have been taken by the client this long after it is ready.
  std::chrono::milliseconds write_time{30'000};
  // The index reads of one request stop after this long (not those of the routes that
  // change the index, whose answers must say what they did).
  std::chrono::milliseconds read_time{15'000};
  // At most this many connections are served at once. When all are taken, a newcomer
  // takes the slot of the connection that has waited longest for the rest of its head
  // (in the order of Admission), which is answered 408 when that needs no wait and
  // closed; when every connection is past its head, or as many as this pushed out are
  // still ending, the newcomer is answered 503 with Retry-After right away instead.
  // Connections served and connections still ending after being pushed out are thus
  // at most twice this many.
  size_t max_connections = 128;
  int retry_after_seconds = 1;
  // After its answer a connection is drained this long at most before it is closed;
  // at most this many wait so at once (one more is closed at once), which keeps the
  // descriptors in use well under the usual limit of 1024.
  std::chrono::milliseconds linger{2'000};
  size_t max_lingering = 256;
  // Lines about refused connections and failed accepts: one per interval, with a count.
  std::chrono::milliseconds log_interval{10'000};
};

// What a connection needs beyond the service: the limits and the Host names accepted.
struct ConnectionSettings {
  ServerLimits limits;
  // Lower-case Host values a request may carry (none: every Host is accepted). While
  // bound to loopback without --tls-terminated: localhost, 127.0.0.1, [::1] and the bound
  // address, each with and without the bound port.
  std::vector<std::string> allowed_hosts;
};

// The Host values accepted for a configuration, as in ConnectionSettings.
std::vector<std::string> allowed_hosts_for(const GatewayConfig& config);

// Serves exactly one request on an accepted, connected socket and returns with the
// answer written; the caller lingers and closes. Problems with the request are answered
// with a status; throws lirn::Error only when the answer cannot be written or a lock
// the request needs is poisoned. Tells the ticket when it waits for more of the head,
// and claims the slot through it once the head is read; when the connection was pushed
// out before that, returns at once without writing anything.
void handle_connection(int fd, GatewayService& service, const ConnectionSettings& settings,
                       std::chrono::steady_clock::time_point accepted_at, Admission::Ticket& slot);

// The accept loop over a listening socket: one thread per connection, up to the cap.
class Server {
 public:
  Server(fs::Fd listener, std::shared_ptr<GatewayService> service, ConnectionSettings settings);
  // Stops (when running) and waits for every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until stop(), or until `stop_fd` (when given) is readable;
  // throws only when it cannot wait for them.
  void run(int stop_fd = -1);
  // Makes run() return soon; callable from any thread.
  void stop();

  // Connections being served now (their slots), those of them waiting for more of
  // their heads, those pushed out of their slots that have not ended yet, and those
  // lingering before the close.
  size_t active() const { return admission_->in_use(); }
  size_t awaiting_head() const { return admission_->awaiting_head(); }
  size_t closing() const { return admission_->closing(); }
  size_t lingering() const;

 private:
  void refuse(fs::Fd conn);
  void evict(int fd);
  void start_connection(fs::Fd conn, Admission::Ticket slot);
  void wait_for_threads();

  fs::Fd listener_;
  fs::Fd wake_;  // an eventfd that stop() writes
  std::shared_ptr<GatewayService> service_;
  const ConnectionSettings settings_;
  std::unique_ptr<Closer> closer_;
  std::unique_ptr<LogLimiter> refused_log_;
  std::unique_ptr<LogLimiter> accept_log_;
  std::unique_ptr<LogLimiter> closed_log_;
  std::unique_ptr<LogLimiter> evicted_log_;
  const std::string refusal_;  // the whole 503 answer over the cap
  const std::string eviction_;  // the whole 408 answer of a connection pushed out
  std::unique_ptr<Admission> admission_;
  std::atomic<bool> stopping_{false};
  // Connection threads alive (holding a slot or not), for the destructor to wait on.
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  size_t threads_ = 0;
};

// Checks the settings, removes the store copies that killed processes left
// (remove_dead_copies), opens the index, prints the pairing code and the address, and
// accepts connections until SIGINT, SIGTERM or SIGHUP: then it ends every copy of a
// remote host (its process group, as a host's removal ends it), waits for them
// kShutdownWait at most, and ends by that signal. Returns only by throwing the start-up
// error.
[[noreturn]] void serve(const GatewayConfig& config, const std::string& db_path);
inline constexpr std::chrono::seconds kShutdownWait{5};

// The program: command line, help, version, start-up errors. Returns the exit status.
int gateway_main(int argc, char** argv);

}  // namespace lirn::gateway
