#include "lirn/gateway/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/gateway/http_io.hpp"
#include "lirn/gateway/log.hpp"
#include "lirn/gateway/service.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::gateway {
namespace {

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

// Counts the connection threads alive, so that the accept loop can refuse one over the cap.
class ConnectionSlots {
 public:
  bool try_take() {
    int current = active_.load();
    while (current < kMaxConnections) {
      if (active_.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
  }
  void give_back() { active_.fetch_sub(1); }

 private:
  std::atomic<int> active_{0};
};

// The body of one connection thread: nothing may escape it, whatever the client sent.
void run_connection(fs::Fd conn, const std::shared_ptr<GatewayService>& service) {
  try {
    handle_connection(conn.get(), *service);
  } catch (const std::exception& e) {
    log_line(fmt::format("request closed: {}", e.what()));
  } catch (...) {
    log_line("request closed: unknown error");
  }
}

[[noreturn]] void accept_forever(const fs::Fd& listener, const std::shared_ptr<GatewayService>& service) {
  const auto slots = std::make_shared<ConnectionSlots>();
  while (true) {
    fs::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      const int err = errno;
      if (err == EINTR) continue;
      log_line(fmt::format("accept failed: {}", std::strerror(err)));
      // Out of descriptors or memory: give the open connections time to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!slots->try_take()) {
      log_line("request closed: too many open connections");
      continue;
    }
    try {
      std::thread([conn = std::move(conn), service, slots]() mutable {
        run_connection(std::move(conn), service);
        slots->give_back();
      }).detach();
    } catch (const std::exception& e) {
      slots->give_back();
      log_line(fmt::format("request closed: cannot start a connection thread: {}", e.what()));
    }
  }
}

}  // namespace

void handle_connection(int fd, GatewayService& service) {
  set_io_timeouts(fd, kIoTimeoutSeconds);
  auto read = read_request(fd);
  const HttpResponse response = std::holds_alternative<Rejection>(read)
                                    ? HttpResponse::error(std::get<Rejection>(read).status,
                                                          std::get<Rejection>(read).message)
                                    : service.respond(std::get<HttpRequest>(read));
  write_response(fd, response);
  linger_close(fd);
}

void serve(const GatewayConfig& config, const std::string& db_path) {
  check_bind(config);
  check_origins(config);
  check_pairing_code(config);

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

  const fs::Fd listener = bind_listener(config.bind);
  accept_forever(listener, service);
}

}  // namespace lirn::gateway
