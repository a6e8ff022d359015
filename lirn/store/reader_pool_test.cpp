// The store's reads: a pool of read-only connections, so one costly read does not hold
// the others, and a per-thread read budget that stops a read in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lirn/store/query_test_fixture.hpp"
#include "lirn/util/error.hpp"

namespace lirn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::QueryIndex;
using testing::Row;

// One session whose messages make a substring search slow: each message is a long run
// of "x" with the searched words at its end. Every word starts with "x", so each LIKE
// tries a match at every position of the run before it finds its word (about a second
// for the whole search).
struct SlowIndex {
  QueryIndex index;
  SlowIndex() {
    index.add({.key = "codex:slow", .title = "slow", .updated = 5});
    auto insert = index.raw().prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)\n"
        "INSERT INTO messages(session_key, seq, role, text)\n"
        "SELECT 'codex:slow', i, 'user', replace(hex(zeroblob(1500)), '0', 'x') || ' ' || ?1 FROM n");
    insert.bind(1, words(31)).run();
  }
  static std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i == 0 ? "xa" : " xa") + std::to_string(i);
    return out;
  }
  // 31 words that every message holds, and one of two letters that none does: the
  // substring path, 32 LIKE conditions, and no hit.
  static std::string slow_query() { return words(31) + " zz"; }
  std::pair<std::vector<SearchHit>, bool> search() { return index.store().search_with(slow_query(), SearchFilter{}); }
};

TEST(ReadBudget, AnExpiredBudgetStopsEveryRead) {
  QueryIndex index;
  index.add({.key = "codex:a", .updated = 7});
  {
    ReadBudget budget(Clock::now());
    try {
      index.store().latest_activity();
      ADD_FAILURE() << "read under an expired budget";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "index read stopped: time budget exceeded");
    }
    EXPECT_TRUE(budget.expired());
    EXPECT_FALSE(budget.gone());
  }
  EXPECT_EQ(index.store().latest_activity(), 7) << "the budget ends with its scope";
}

TEST(ReadBudget, AClientGoneStopsTheRead) {
  QueryIndex index;
  index.add({.key = "codex:a", .updated = 7});
  ReadBudget budget(Clock::now() + 60s, [] { return true; });
  // For its first 100 ms a budget does not ask: quick reads are answered whatever the
  // client does meanwhile.
  EXPECT_TRUE(index.store().get_session("codex:a"));
  std::this_thread::sleep_for(150ms);
  try {
    index.store().get_session("codex:a");
    ADD_FAILURE() << "read for a client that is gone";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "index read stopped: the client is gone");
  }
  EXPECT_TRUE(budget.gone());
}

TEST(ReadBudget, StopsAStatementInTheMiddle) {
  SlowIndex slow;
  const auto began = Clock::now();
  {
    ReadBudget budget(Clock::now() + 50ms);
    EXPECT_THROW(slow.search(), Error);
    EXPECT_TRUE(budget.expired());
  }
  EXPECT_LT(Clock::now() - began, 2s);
  // The connection goes back to the pool whole: the next read works.
  EXPECT_EQ(slow.index.store().latest_activity(), 5);

  // A client that goes away while the statement runs stops it too.
  std::atomic<bool> gone{false};
  std::thread leave([&] {
    std::this_thread::sleep_for(50ms);
    gone = true;
  });
  const auto second = Clock::now();
  {
    ReadBudget budget(Clock::now() + 60s, [&] { return gone.load(); });
    EXPECT_THROW(slow.search(), Error);
    EXPECT_TRUE(budget.gone());
  }
  leave.join();
  EXPECT_LT(Clock::now() - second, 2s);
}

TEST(ReaderPool, ACostlyReadDoesNotHoldTheOthers) {
  SlowIndex slow;
  // Unlimited, the search takes a while; it runs on one pooled connection.
  const auto began = Clock::now();
  std::atomic<bool> done{false};
  std::thread costly([&] {
    EXPECT_TRUE(slow.search().first.empty());
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  int quick_reads = 0;
  Clock::duration slowest{};
  while (!done && quick_reads < 50) {
    const auto t = Clock::now();
    EXPECT_EQ(slow.index.store().latest_activity(), 5);
    EXPECT_TRUE(slow.index.store().get_session("codex:slow"));
    slowest = std::max(slowest, Clock::now() - t);
    ++quick_reads;
  }
  const bool overlapped = !done;
  costly.join();
  const auto search_time = Clock::now() - began;
  if (search_time < 200ms) GTEST_SKIP() << "the search was too quick to overlap on this machine";
  EXPECT_TRUE(overlapped || quick_reads == 50);
  EXPECT_LT(slowest, search_time / 2) << "quick reads waited for the costly one";
}

TEST(ReaderPool, ManyThreadsShareAFewConnections) {
  QueryIndex index;
  index.add({.key = "codex:a", .updated = 7});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          if (index.store().latest_activity() != 7) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST(SearchLimits, WordsAndFilterItemsAreBounded) {
  QueryIndex index;
  std::string words;
  for (size_t i = 0; i < kMaxSearchWords; ++i) words += "w" + std::to_string(i) + " ";
  EXPECT_EQ(search_word_count(words), kMaxSearchWords);
  EXPECT_NO_THROW(index.store().search_with(words, SearchFilter{}));
  EXPECT_NO_THROW(index.store().search_session_page(words, 10, 0));
  words += "one-more";
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { index.store().search_with(words, SearchFilter{}); },
           [&] { index.store().search_session_page(words, 10, 0); }}) {
    try {
      call();
      ADD_FAILURE() << "33 words searched";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), kTooManyWords);
    }
  }
  SearchFilter search;
  search.projects.assign(kMaxFilterItems + 1, "/p");
  SessionFilter listing;
  listing.projects = search.projects;
  try {
    index.store().search_with("word", search);
    ADD_FAILURE() << "an over-long filter list";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), kTooManyFilterItems);
  }
  EXPECT_THROW(index.store().list_sessions(listing), Error);
  listing.projects.pop_back();
  EXPECT_NO_THROW(index.store().list_sessions(listing));
}

}  // namespace
}  // namespace lirn
