#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "lirn/util/fs.hpp"

// The closing linger of answered connections, on one thread for all of them. After its
// answer a connection stops sending and its connection thread, with its slot, is free
// at once; the closer then discards what the client still sends, briefly, so that
// closing does not reset the connection before the client has read the answer.
namespace lirn::gateway {

class Closer {
 public:
  using Clock = std::chrono::steady_clock;

  // `linger`: how long a connection is drained at most; `max_held`: how many are held
  // at once (one more is closed at once); `max_drain`: bytes discarded per connection.
  Closer(std::chrono::milliseconds linger, size_t max_held, size_t max_drain);
  // Closes every connection still held.
  ~Closer();
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Takes the connection: stops sending on it (its answer is written), drains it until
  // the client closes, `max_drain` bytes have come or the linger is over, then closes.
  void linger(fs::Fd conn);
  // How many connections are lingering now.
  size_t held() const;

 private:
  struct Held {
    fs::Fd fd;
    Clock::time_point until;
    size_t drained = 0;
  };
  void run();

  const std::chrono::milliseconds linger_;
  const size_t max_held_;
  const size_t max_drain_;
  fs::Fd wake_;  // an eventfd: new connections or stop
  mutable std::mutex mutex_;
  std::vector<Held> incoming_;  // guarded by mutex_
  size_t count_ = 0;            // incoming and held, guarded by mutex_
  bool stop_ = false;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace lirn::gateway
