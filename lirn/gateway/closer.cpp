/*
 * Lets answered connections linger on one background thread. Each connection is half-closed, then
 * read and discarded until the client closes it, an error occurs, max_drain bytes arrive or its
 * deadline passes. linger() queues into incoming_ under mutex_ and wakes run() through the
 * eventfd. run() moves the queue into its own list, polls the eventfd and every held socket, and
 * removes the entries that ended. count_ covers queued and polled connections alike.
 */
#include "lirn/gateway/closer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "lirn/util/error.hpp"

namespace lirn::gateway {

Closer::Closer(std::chrono::milliseconds linger, size_t max_held, size_t max_drain)
    : linger_(linger), max_held_(max_held), max_drain_(max_drain), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // run() polls this eventfd for every wake-up, so it is checked before the thread starts.
  if (!wake_) throw_errno("cannot start the connection closer", errno);
  thread_ = std::thread([this] { run(); });
}

Closer::~Closer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before the wake-up write, so run() sees it as soon as poll returns.
    stop_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void Closer::linger(fs::Fd conn) {
  ::shutdown(conn.get(), SHUT_WR);
  {
    std::lock_guard lock(mutex_);
    if (stop_ || count_ >= max_held_) return;  // closed at once by conn's destructor
    ++count_;
    incoming_.push_back(Held{std::move(conn), Clock::now() + linger_});
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

size_t Closer::held() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void Closer::run() {
  std::vector<Held> held;
  std::vector<pollfd> polled;
  char sink[16384];
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) {
        count_ = 0;
        return;  // `held` closes everything on its way out
      }
      for (auto& h : incoming_) held.push_back(std::move(h));
      incoming_.clear();
    }
    auto now = Clock::now();
    int timeout = -1;
    for (const auto& h : held) {
      // Rounded up so poll does not wake just before a deadline, and a deadline already past gives
      // 0. Entries due in 300 ms and 40 ms give a timeout of 40. With nothing held, the timeout
      // stays -1 and poll waits on the eventfd alone.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(h.until - now).count();
      timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(left, 0))
                            : std::min(timeout, static_cast<int>(std::max<int64_t>(left, 0)));
    }
    polled.clear();
    polled.push_back(pollfd{wake_.get(), POLLIN, 0});
    for (const auto& h : held) polled.push_back(pollfd{h.fd.get(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
    // Reading resets the eventfd counter, so the next poll does not report it ready again.
    if (polled[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }

    // Drain what arrived; a connection ends at end of stream, on error, when it has
    // sent enough, or when its linger is over.
    now = Clock::now();
    size_t ended = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      bool done = now >= h.until;
      // Slot 0 is the eventfd, so held[i] is polled[i + 1].
      if (!done && polled[i + 1].revents != 0) {
        while (true) {
          const ssize_t n = ::recv(h.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
          if (n > 0) {
            h.drained += static_cast<size_t>(n);
            if (h.drained >= max_drain_) {
              done = true;
              break;
            }
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          // EAGAIN keeps the connection held; end of stream or any other error ends it.
          done = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
      }
      if (done) {
        h.fd = fs::Fd();
        ++ended;
      }
    }
    if (ended > 0) {
      std::erase_if(held, [](const Held& h) { return !h.fd; });
      std::lock_guard lock(mutex_);
      count_ -= ended;
    }
  }
}

}  // namespace lirn::gateway
