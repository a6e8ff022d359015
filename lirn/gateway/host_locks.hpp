#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace lirn::gateway {

// One lock per remote host's mirror: a copy or a removal of one host's mirror waits
// only for work on that same host, never for another host's copy. A host's lock can be
// asked to stop its holder (a host being removed ends its copy). Thread-safe; the
// internal mutex is held only briefly and never while anything else is taken, and a
// thread holds at most one host's lock at a time.
class HostLocks {
 public:
  // A host's lock while it is held; released when it goes. Movable.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    // Stop is requested once cancel() names the host while this hold is held.
    std::stop_token stop() const { return stop_; }

   private:
    friend class HostLocks;
    Hold(HostLocks* owner, std::string host, std::stop_token stop);
    HostLocks* owner_;
    std::string host_;
    std::stop_token stop_;
  };

  // Waits until no one holds `host`'s lock, then holds it.
  Hold hold(const std::string& host);
  // Asks the current holder of `host`'s lock, if any, to stop; whoever holds it later
  // is not asked.
  void cancel(const std::string& host);
  // Asks every holder to stop, and every later holder as it takes its lock: nothing is
  // started after this (the gateway is stopping).
  void stop_all();
  // Waits until no host's lock is held, at most `limit`; whether none is.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Slot {
    bool held = false;
    size_t waiting = 0;
    std::stop_source stop;
  };
  void release(const std::string& host);

  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Slot, std::less<>> slots_;  // only hosts held or waited for
  bool stopping_ = false;
};

}  // namespace lirn::gateway
