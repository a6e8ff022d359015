#include "lirn/gateway/admission.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace lirn::gateway {
namespace {

// An Admission whose pushed-out sockets are only recorded.
struct Slots {
  std::vector<int> evicted;
  Admission admission;
  Slots(size_t max_slots, size_t max_closing)
      : admission(max_slots, max_closing, [this](int fd) { evicted.push_back(fd); }) {}

  // A connection admitted whose thread then waits for more of its head.
  Admission::Ticket waiting(int fd) {
    Admission::Ticket t = admit(fd);
    t.awaiting_head();
    return t;
  }
  Admission::Ticket admit(int fd) {
    auto admitted = admission.admit(fd);
    EXPECT_TRUE(admitted.has_value()) << fd;
    return std::move(admitted->ticket);
  }
};

TEST(Admission, FullSlotsPushOutTheHeadAwaitedLongest) {
  Slots s(3, 3);
  auto a = s.waiting(10);
  auto b = s.waiting(11);
  auto c = s.waiting(12);
  EXPECT_TRUE(s.evicted.empty());
  ASSERT_TRUE(b.head_read());  // older than c, but past its head: never pushed out

  auto d = s.admission.admit(13);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->evicted_other);
  d->ticket.awaiting_head();
  auto e = s.waiting(14);
  EXPECT_EQ(s.evicted, (std::vector<int>{10, 12}));
  EXPECT_EQ(s.admission.in_use(), 3u);
  EXPECT_EQ(s.admission.awaiting_head(), 2u);
  EXPECT_EQ(s.admission.closing(), 2u);

  // The pushed-out connections learn it when their heads end; the others keep their slots.
  EXPECT_FALSE(a.head_read());
  EXPECT_TRUE(a.evicted());
  EXPECT_TRUE(d->ticket.head_read());
  EXPECT_FALSE(d->ticket.evicted());
  a.release();
  c.release();  // pushed out and ended before its head ended
  EXPECT_EQ(s.admission.closing(), 0u);
  EXPECT_EQ(s.admission.in_use(), 3u);

  // The next one pushes out e, the only one still waiting.
  auto f = s.admit(15);
  EXPECT_EQ(s.evicted.back(), 14);
  EXPECT_FALSE(e.head_read());
}

// Connections seen waiting for more of their heads go first, in the order they began
// to wait; then those whose threads have not had to wait yet, oldest first.
TEST(Admission, ThoseSeenWaitingGoBeforeThoseNotYetRead) {
  Slots s(3, 5);
  auto slow = s.admit(1);   // its thread has not run yet
  auto quick = s.admit(2);  // its thread is about to read a whole head
  auto other = s.waiting(3);
  slow.awaiting_head();  // began to wait after 3
  auto n1 = s.admit(4);
  auto n2 = s.admit(5);
  EXPECT_EQ(s.evicted, (std::vector<int>{3, 1}));
  EXPECT_EQ(s.admission.awaiting_head(), 0u);
  n2.awaiting_head();
  auto n3 = s.admit(6);
  EXPECT_EQ(s.evicted, (std::vector<int>{3, 1, 5})) << "5 waits, older 2 and 4 do not";
  auto n4 = s.admit(7);
  EXPECT_EQ(s.evicted, (std::vector<int>{3, 1, 5, 2})) << "none waits: the oldest of the rest";
  EXPECT_FALSE(quick.head_read());
  EXPECT_TRUE(n1.head_read());
}

TEST(Admission, WithNoHeadAwaitedTheNewcomerIsRefused) {
  Slots s(2, 2);
  auto a = s.waiting(1);
  auto b = s.waiting(2);
  ASSERT_TRUE(a.head_read());
  ASSERT_TRUE(b.head_read());
  EXPECT_FALSE(s.admission.admit(3).has_value());
  EXPECT_TRUE(s.evicted.empty());
  b.release();
  auto c = s.admission.admit(3);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->evicted_other) << "a free slot needs no eviction";
  EXPECT_TRUE(s.evicted.empty());
}

TEST(Admission, ConnectionsStillEndingAreBounded) {
  Slots s(2, 1);
  auto a = s.waiting(1);
  auto b = s.waiting(2);
  auto c = s.waiting(3);  // pushes out 1, whose thread has not ended
  EXPECT_FALSE(s.admission.admit(4).has_value()) << "a second one ending at once is over the bound";
  EXPECT_EQ(s.evicted, (std::vector<int>{1}));
  a.release();
  auto d = s.admit(4);  // room again: pushes out 2
  EXPECT_EQ(s.evicted, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.admission.in_use(), 2u);
  EXPECT_EQ(s.admission.closing(), 1u);
}

TEST(Admission, EachTicketGivesBackItsPlaceOnce) {
  Slots s(3, 3);
  {
    auto waiting = s.waiting(1);
    auto busy = s.waiting(2);
    auto pushed = s.admit(3);
    ASSERT_TRUE(busy.head_read());
    auto newcomer = s.admit(4);  // pushes out 1
    ASSERT_FALSE(waiting.head_read());
    auto moved = std::move(pushed);
    pushed.release();  // moved from: gives back nothing
    busy.release();
    busy.release();
    EXPECT_FALSE(busy.head_read()) << "a released ticket claims nothing";
    EXPECT_EQ(s.admission.in_use(), 2u);
    EXPECT_EQ(s.admission.closing(), 1u);
  }  // the rest by their destructors
  EXPECT_EQ(s.admission.in_use(), 0u);
  EXPECT_EQ(s.admission.awaiting_head(), 0u);
  EXPECT_EQ(s.admission.closing(), 0u);
}

// Threads that come, wait for their heads or not, read them or not and end, all at
// once: the slots are never over-admitted, nothing already ended is pushed out, and
// every place comes back.
TEST(Admission, ConcurrentConnectionsKeepTheCountsExact) {
  constexpr size_t kThreads = 8, kSlots = 3, kClosing = 2;
  std::array<std::atomic<bool>, kThreads> holding{};
  std::atomic<int> evicted_gone{0}, over{0};
  Admission admission(kSlots, kClosing, [&](int fd) {
    if (!holding[static_cast<size_t>(fd)].load()) ++evicted_gone;
  });
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 2000; ++i) {
        holding[t] = true;
        auto admitted = admission.admit(static_cast<int>(t));
        if (!admitted) {
          holding[t] = false;
          continue;
        }
        if (admission.in_use() > kSlots) ++over;
        if (rng() % 4 != 0) admitted->ticket.awaiting_head();
        if (rng() % 2 == 0) std::this_thread::yield();
        if (rng() % 4 != 0) admitted->ticket.head_read();
        admitted->ticket.release();
        holding[t] = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(evicted_gone.load(), 0) << "a connection was pushed out after it had ended";
  EXPECT_EQ(admission.in_use(), 0u);
  EXPECT_EQ(admission.closing(), 0u);
}

}  // namespace
}  // namespace lirn::gateway
