#include "lirn/gateway/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/gateway/closer.hpp"
#include "lirn/gateway/http_io.hpp"
#include "lirn/gateway/log.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/gateway/service.hpp"
#include "lirn/gateway/stop_signals.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"

namespace lirn::gateway {
namespace {

using SteadyClock = std::chrono::steady_clock;

fs::Fd bind_listener(const SocketAddress& address) {
  const std::string context = fmt::format("cannot bind Lirn Gateway at {}", address.to_string());
  fs::Fd sock(::socket(address.addr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) throw_errno(context, errno);
  const int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw_errno(context, errno);
  if (::bind(sock.get(), address.addr(), address.addr_len()) != 0) throw_errno(context, errno);
  if (::listen(sock.get(), SOMAXCONN) != 0) throw_errno(context, errno);
  return sock;
}


// Whether the request names this gateway in its Host header (absent, as HTTP/1.0 allows:
// nothing to check).
bool host_allowed(const HttpRequest& head, const ConnectionSettings& settings) {
  if (settings.allowed_hosts.empty()) return true;
  const std::string* host = head.header("host");
  if (host == nullptr) return true;
  const std::string lower = text::ascii_lower(*host);
  return std::find(settings.allowed_hosts.begin(), settings.allowed_hosts.end(), lower) !=
         settings.allowed_hosts.end();
}

bool expects_continue(const HttpRequest& head) {
  const std::string* expect = head.header("expect");
  return expect != nullptr && text::ascii_lower(*expect) == "100-continue";
}

// The answer of a connection over the cap: short, written without waiting.
std::string refusal_text(int retry_after) {
  HttpResponse r = HttpResponse::error(503, "too many open connections; retry shortly");
  r.retry_after = retry_after;
  return response_head(r) + r.body;
}

// The answer of a connection pushed out of its slot while its head was still awaited.
std::string eviction_text() {
  const HttpResponse r = HttpResponse::error(408, "request head took too long; the connection made room for another");
  return response_head(r) + r.body;
}

// An admitted connection as its thread holds it. The slot is declared last so that it
// is given up first: until then the accept loop may still shut the socket down.
struct Connection {
  fs::Fd fd;
  Admission::Ticket slot;
};

}  // namespace

std::vector<std::string> allowed_hosts_for(const GatewayConfig& config) {
  if (config.tls_terminated || !config.bind.is_loopback()) return {};
  const std::string port = std::to_string(config.bind.port());
  std::vector<std::string> hosts;
  for (const std::string& name : {std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]"),
                                  text::ascii_lower(config.bind.host_text())}) {
    if (std::find(hosts.begin(), hosts.end(), name) != hosts.end()) continue;
    hosts.push_back(name);
    hosts.push_back(name + ":" + port);
  }
  return hosts;
}

void handle_connection(int fd, GatewayService& service, const ConnectionSettings& settings,
                       SteadyClock::time_point accepted_at, Admission::Ticket& slot) {
  const ServerLimits& limits = settings.limits;
  const auto write_deadline = [&] { return SteadyClock::now() + limits.write_time; };
  const auto answer = [&](const HttpResponse& response, bool head_only) {
    write_response(fd, response, write_deadline(), head_only);
  };

  const auto awaiting = [&slot] { slot.awaiting_head(); };
  auto head_read = read_head(fd, accepted_at + limits.head_time, awaiting);
  // From here on the connection keeps its slot; false when it was pushed out while it
  // was still arriving, and the accept loop has answered it and shut it down. Nothing
  // but the 100 Continue of a pairing request is written before this says true.
  const auto keep_slot = [&slot] { return slot.head_read(); };
  const auto refuse_with = [&](const HttpResponse& response, bool head_only) {
    if (keep_slot()) answer(response, head_only);
  };
  if (auto* rejection = std::get_if<Rejection>(&head_read)) {
    refuse_with(HttpResponse::error(rejection->status, rejection->message), false);
    return;
  }
  HeadRead& read = std::get<HeadRead>(head_read);
  HttpRequest& request = read.head.request;
  const bool head_only = request.method == "HEAD";

  // Defence in depth against DNS rebinding: a loopback gateway answers only to its names.
  if (!host_allowed(request, settings)) {
    refuse_with(HttpResponse::error(421, "request host is not this gateway"), head_only);
    return;
  }
  // Origin, route, bearer token and body limit, from the head alone: no body is read
  // for a request that will be refused.
  auto admitted = service.admit(request, read.head.content_length);
  if (auto* refused = std::get_if<HttpResponse>(&admitted)) {
    refuse_with(*refused, head_only);
    return;
  }
  const Admitted& route = std::get<Admitted>(admitted);

  const bool body_to_come = read.head.content_length > read.rest.size();
  const bool send_continue = body_to_come && request.version == "HTTP/1.1" && expects_continue(request);
  // A request without a token (pairing) is as cheap to send as a head: until its small
  // body is in, it can be pushed out as a head still awaited can, or its senders could
  // hold every slot by trickling bodies instead of heads. That it asked for 100 Continue
  // changes nothing: the 408 of a push-out may follow the interim answer.
  const bool open_body = route.route->access == Access::Open && body_to_come;
  if (!open_body && !keep_slot()) return;
  const auto body_deadline = SteadyClock::now() + limits.body_time;
  if (send_continue) {
    try {
      write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", write_deadline());
    } catch (const Error&) {
      if (open_body && !keep_slot()) return;  // pushed out first: its socket is shut down
      throw;
    }
  }
  auto body_rejection =
      read_body(fd, read, route.route->body_limit, body_deadline, open_body ? std::function<void()>(awaiting) : nullptr);
  if (open_body && !keep_slot()) return;
  if (body_rejection) {
    answer(HttpResponse::error(body_rejection->status, body_rejection->message), head_only);
    return;
  }

  // Only a route that never changes the index is budgeted, so a stopped read never
  // hides a change behind the 503 below.
  ClientWatch client(fd);
  std::optional<ReadBudget> budget;
  if (route.route->reads == Reads::Budgeted) {
    budget.emplace(SteadyClock::now() + limits.read_time, [&client] { return client.gone(); });
  }
  HttpResponse response = service.run(route, request);
  if (budget && budget->gone()) return;  // nobody to answer
  if (budget && budget->expired()) {
    response = HttpResponse::error(503, "request took too long; the index reads were stopped");
    response.retry_after = limits.retry_after_seconds;
    response.cors_origin = route.cors_origin;
  }
  budget.reset();
  write_response(fd, response, write_deadline(), head_only, client.answer_sent());
}

Server::Server(fs::Fd listener, std::shared_ptr<GatewayService> service, ConnectionSettings settings)
    : listener_(std::move(listener)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      service_(std::move(service)),
      settings_(std::move(settings)),
      closer_(std::make_unique<Closer>(settings_.limits.linger, settings_.limits.max_lingering,
                                       kBodyLimit + kHeadLimit)),
      refused_log_(std::make_unique<LogLimiter>(settings_.limits.log_interval)),
      accept_log_(std::make_unique<LogLimiter>(settings_.limits.log_interval)),
      closed_log_(std::make_unique<LogLimiter>(settings_.limits.log_interval)),
      evicted_log_(std::make_unique<LogLimiter>(settings_.limits.log_interval)),
      refusal_(refusal_text(settings_.limits.retry_after_seconds)),
      eviction_(eviction_text()),
      admission_(std::make_unique<Admission>(settings_.limits.max_connections, settings_.limits.max_connections,
                                             [this](int fd) { evict(fd); })) {
  if (!wake_) throw_errno("cannot start Lirn Gateway", errno);
  // The loop waits in poll and accepts until none is left: the listener never blocks.
  const int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_errno("cannot start Lirn Gateway", errno);
  }
}

Server::~Server() {
  stop();
  wait_for_threads();
}

size_t Server::lingering() const { return closer_->held(); }

void Server::stop() {
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void Server::wait_for_threads() {
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [&] { return threads_ == 0; });
}

void Server::refuse(fs::Fd conn) {
  refused_log_->event("request refused: too many open connections");
  // Written without waiting: a fresh connection's send buffer takes these few bytes.
  [[maybe_unused]] const ssize_t n = ::send(conn.get(), refusal_.data(), refusal_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  closer_->linger(std::move(conn));
}

void Server::evict(int fd) {
  // At most a 100 Continue was written on this socket yet, so its send buffer takes
  // these few bytes.
  [[maybe_unused]] const ssize_t n = ::send(fd, eviction_.data(), eviction_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Wakes the connection's thread in its read; the thread closes the socket. Any byte
  // the client sends from now on resets the connection.
  ::shutdown(fd, SHUT_RDWR);
}

void Server::start_connection(fs::Fd conn, Admission::Ticket slot) {
  const auto accepted_at = SteadyClock::now();
  {
    std::lock_guard lock(threads_mutex_);
    ++threads_;
  }
  const auto thread_ended = [this] {
    // Notify under the lock: the destructor may free this object as soon as it sees 0.
    std::lock_guard lock(threads_mutex_);
    --threads_;
    threads_done_.notify_all();
  };
  try {
    std::thread([this, c = Connection{std::move(conn), std::move(slot)}, accepted_at, thread_ended]() mutable {
      try {
        handle_connection(c.fd.get(), *service_, settings_, accepted_at, c.slot);
      } catch (const std::exception& e) {
        closed_log_->event(fmt::format("request closed: {}", e.what()));
      } catch (...) {
        closed_log_->event("request closed: unknown error");
      }
      // The slot is free as soon as the answer is out; the linger happens elsewhere. A
      // connection pushed out has its answer and its shutdown already: closed at once.
      const bool evicted = c.slot.evicted();
      c.slot.release();
      if (evicted) {
        c.fd = fs::Fd();
      } else {
        closer_->linger(std::move(c.fd));
      }
      thread_ended();
    }).detach();
  } catch (const std::exception& e) {
    // The thread's state, and with it the connection and its slot, is gone already.
    thread_ended();
    closed_log_->event(fmt::format("request closed: cannot start a connection thread: {}", e.what()));
  }
}

void Server::run(int stop_fd) {
  const auto interval = settings_.limits.log_interval;
  const int poll_ms = static_cast<int>(std::clamp<int64_t>(interval.count(), 10, 1000));
  while (!stopping_) {
    pollfd polled[3] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(polled, 3, poll_ms);
    refused_log_->flush();
    accept_log_->flush();
    closed_log_->flush();
    evicted_log_->flush();
    if (stopping_ || (polled[2].revents & POLLIN) != 0) break;
    if (ready <= 0 || (polled[0].revents & POLLIN) == 0) continue;
    // Take what is waiting, a bounded batch at a time so that stop() is seen.
    for (int batch = 0; batch < 64 && !stopping_; ++batch) {
      fs::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;
        accept_log_->event(fmt::format("accept failed: {}", std::strerror(err)));
        // Out of descriptors or memory: give the open connections time to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      auto admitted = admission_->admit(conn.get());
      if (!admitted) {
        refuse(std::move(conn));
        continue;
      }
      if (admitted->evicted_other) {
        evicted_log_->event("request closed: its head was the slowest while all connection slots were taken");
      }
      start_connection(std::move(conn), std::move(admitted->ticket));
    }
  }
}

void serve(const GatewayConfig& config, const std::string& db_path) {
  // Before any thread starts, so that every thread leaves the stop signals to the loop.
  const StopSignals signals;
  check_bind(config);
  check_origins(config);
  check_pairing_code(config);
  // A gateway killed while it read a locked store left its copy, which may be large.
  remove_dead_copies();

  with_context(fmt::format("cannot open Lirn index {}", db_path), [&] { Store::open_read_only(db_path); });
  std::shared_ptr<Store> store = with_context(
      fmt::format("cannot open Lirn index for synchronized remote updates: {}", db_path),
      [&] { return Store::open(db_path); });

  std::string generated = random_secret(kCodeBytes);
  PairingState pairing;
  pairing.code = config.pairing_code ? *config.pairing_code : std::move(generated);
  pairing.code_expires = Clock::now() + kCodeLifetime;

  if (config.print_pairing_code) {
    log_line(fmt::format("pairing code {} (expires in {} minutes; one use)", pairing.code,
                         std::chrono::duration_cast<std::chrono::minutes>(kCodeLifetime).count()));
  }
  log_line(fmt::format("listening on http://{}", config.bind.to_string()));

  AdapterRoster roster = create_adapter_roster_for(*store);
  auto service = std::make_shared<GatewayService>(
      store, config.allowed_origins, GatewayRoster{tools::McpServer(std::move(roster.adapters), store)},
      std::move(pairing));

  ConnectionSettings settings;
  settings.allowed_hosts = allowed_hosts_for(config);
  Server server(bind_listener(config.bind), service, std::move(settings));
  server.run(signals.fd());
  if (const int signal = signals.take()) {
    // A copy's ssh and rsync run in process groups of their own, which would outlive the
    // gateway and go on writing into the mirror: each is ended first.
    service->mirror_locks().stop_all();
    if (!service->mirror_locks().wait_idle(kShutdownWait)) {
      log_line(fmt::format("stopping while a remote host's mirror is still being changed after {} seconds",
                           kShutdownWait.count()));
    }
    StopSignals::end_by(signal);
  }
  throw Error("Lirn Gateway stopped accepting connections");
}

}  // namespace lirn::gateway
