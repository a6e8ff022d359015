#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lirn/util/text.hpp"

namespace lirn::gateway {

// "lirn-gateway: <message>" and a newline, the message kept on that one line as the
// scanner's lines are (text::escape_line): it names paths, hosts' files and arguments.
inline std::string log_text(std::string_view message) {
  std::string line = "lirn-gateway: ";
  line += text::escape_line(message);
  line += '\n';
  return line;
}

// Writes `text` to standard error in one call, so lines of concurrent connections do not
// interleave.
inline void log_write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Writes log_text(message) in one call. Never logs secrets: callers pass fixed texts and
// error messages only.
inline void log_line(std::string_view message) { log_write(log_text(message)); }

// One kind of log line that a client can provoke at will (a refused connection, a
// failed accept): the first one of an interval is written at once, the others of the
// interval are only counted and reported in one line when the interval is over, so a
// flood of them costs a line per interval. Thread-safe.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;

  explicit LogLimiter(std::chrono::milliseconds interval, Sink sink = log_line)
      : interval_(interval), sink_(std::move(sink)) {}

  // An event with its line.
  void event(std::string_view line, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    flush_locked(now);
    if (!open_) {
      open_ = true;
      started_ = now;
      first_ = std::string(line);
      sink_(line);
      return;
    }
    ++suppressed_;
  }

  // Reports the count of an interval that is over; call now and then.
  void flush(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    flush_locked(now);
  }

 private:
  void flush_locked(Clock::time_point now) {
    if (!open_ || now - started_ < interval_) return;
    if (suppressed_ > 0) {
      sink_(fmt::format("{} ({} more in the last {} ms)", first_, suppressed_,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count()));
    }
    open_ = false;
    suppressed_ = 0;
  }

  std::chrono::milliseconds interval_;
  Sink sink_;
  std::mutex mutex_;
  bool open_ = false;
  Clock::time_point started_{};
  std::string first_;
  uint64_t suppressed_ = 0;
};

}  // namespace lirn::gateway
