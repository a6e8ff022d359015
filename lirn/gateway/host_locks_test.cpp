#include "lirn/gateway/host_locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace lirn::gateway {
namespace {

using namespace std::chrono_literals;

// Work on one host waits only for that host; a cancel reaches the holder of that host's
// lock alone, and not whoever holds it next.
TEST(HostLocks, OneLockPerHostAndACancelForItsHolder) {
  HostLocks locks;
  auto slow = std::make_optional(locks.hold("slowbox"));
  {
    const auto other = locks.hold("devbox");  // taken at once
    EXPECT_FALSE(other.stop().stop_requested());
  }

  std::atomic<bool> held{false};
  std::thread waiter([&] {
    const auto next = locks.hold("slowbox");
    held = true;
    EXPECT_FALSE(next.stop().stop_requested()) << "a cancel is for the holder at the time";
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(held) << "a second hold of one host waits";
  locks.cancel("devbox");  // nobody holds it: nothing to stop
  locks.cancel("slowbox");
  EXPECT_TRUE(slow->stop().stop_requested());
  slow.reset();
  waiter.join();
  EXPECT_TRUE(held);
}

// A stopping gateway asks every holder to stop, and every later one as it takes its
// lock, then waits for all of them within its bound.
TEST(HostLocks, AStopReachesEveryHolderNowAndLater) {
  HostLocks locks;
  auto held = std::make_optional(locks.hold("devbox"));
  EXPECT_FALSE(locks.wait_idle(50ms)) << "a lock is held";
  locks.stop_all();
  EXPECT_TRUE(held->stop().stop_requested());
  EXPECT_TRUE(locks.hold("buildbox").stop().stop_requested()) << "taken after the stop";

  std::thread holder([&] {
    std::this_thread::sleep_for(100ms);
    held.reset();
  });
  EXPECT_TRUE(locks.wait_idle(5s)) << "released meanwhile";
  holder.join();
  EXPECT_TRUE(locks.wait_idle(0ms));
}

}  // namespace
}  // namespace lirn::gateway
