// A bounded load check of the built lirn-gateway: many clients at once, and one long
// search beside quick requests. Short (a few seconds), so that it runs with every test.
#include <atomic>
#include <mutex>

#include <gmock/gmock.h>

#include "gateway_e2e_harness.hpp"
#include "tests/support/e2e_slow_search.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Each of the 64 threads keeps sending requests until one shared 3-second deadline passes. Every
// answer is checked against what the fixture index should hold: 3 sessions in total, one match for
// "zebra", and at least two messages in claude-code:alpha.
TEST(GatewayLoad, SixtyFourClientsMixingRoutesGetNoErrorAndNoReset) {
  IndexFixture index;
  Gateway gw(index);
  gw.pair_token();
  const std::string mcp_search = lirn::dump_json(
      Json{{"jsonrpc", "2.0"},
           {"id", 1},
           {"method", "tools/call"},
           {"params", {{"name", "lirn_search"}, {"arguments", {{"query", "frobnicator"}}}}}});
  constexpr int kClients = 64;
  const auto until = Clock::now() + 3s;
  std::atomic<int> done{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; Clock::now() < until; ++i) {
        Reply r;
        bool ok = false;
        // Adding the client number shifts each client's starting route, so all four routes are in
        // flight at once. For example, client 5 on turn 2 gives 7 % 4 = 3, the /mcp call.
        switch ((c + i) % 4) {
          case 0:
            r = gw.authed_get("/v1/sessions");
            ok = r.status == 200 && r.json()["total"] == 3;
            break;
          case 1:
            r = gw.authed_post("/v1/sessions/search", R"({"query":"zebra"})");
            ok = r.status == 200 && r.json()["sessions"].size() == 1;
            break;
          case 2:
            r = gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:alpha"})");
            ok = r.status == 200 && r.json()["messages"].size() >= 2;
            break;
          default:
            r = gw.authed_post("/mcp", mcp_search);
            ok = r.status == 200 && r.json()["result"]["isError"] == false;
            break;
        }
        if (!ok) {
          std::lock_guard lock(failures_mutex);
          // An empty raw reply means no bytes arrived at all. Otherwise the first 200 bytes are
          // kept so the failure report stays short.
          failures.push_back(r.raw.empty() ? "(no answer: reset or refused)" : r.raw.substr(0, 200));
        }
        ++done;
      }
    });
  }
  for (auto& t : clients) t.join();
  // The streamed message is only evaluated when the expectation fails, so front() is never read on
  // an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  // A count above 64 means the clients made more than one request each on average within the
  // window.
  EXPECT_GT(done.load(), kClients) << "every client made requests";
  EXPECT_TRUE(gw.process().running());
}

TEST(GatewayLoad, ALongSearchDoesNotDelayHealth) {
  IndexFixture index;
  add_slow_messages(index.db, "claude-code:gamma", 1500);
  Gateway gw(index);
  gw.pair_token();
  std::atomic<bool> searching{true};
  Reply search;
  Clock::duration search_time{};
  // The thread lowers `searching` when the search returns, and that ends the health polling below.
  std::thread costly([&] {
    const auto began = Clock::now();
    search = gw.authed_post("/v1/sessions/search", lirn::dump_json(Json{{"query", slow_search_query()}}));
    search_time = Clock::now() - began;
    searching = false;
  });
  std::this_thread::sleep_for(200ms);  // the search is under way
  Clock::duration slowest{};
  int polls = 0;
  // Polling stops when the search ends, or after at most 20 polls, which is about a second of 50
  // ms pauses.
  while (searching && polls < 20) {
    const auto t = Clock::now();
    EXPECT_EQ(gw.authed_get("/v1/health").status, 200);
    slowest = std::max(slowest, Clock::now() - t);
    ++polls;
    std::this_thread::sleep_for(50ms);
  }
  costly.join();
  // Answered, or stopped at the read budget on a machine slow enough.
  EXPECT_TRUE(search.status == 200 || search.status == 503) << search.raw.substr(0, 200);
  EXPECT_GT(polls, 0);
  // If the search took under a second, it never had the chance to hold up health, so a fast poll
  // would prove nothing.
  if (search_time < 1s) GTEST_SKIP() << "the search was too quick to show anything on this machine";
  EXPECT_LT(slowest, 500ms) << "health waited for the search";
}

}  // namespace
}  // namespace e2e
