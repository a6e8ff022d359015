/*
 * Checks query_rows against small stores built with ClawStore: which of several names becomes a
 * session's title, how window and event times are read as seconds or milliseconds, when a node
 * entry lends its model and token count, how spawners and event totals are summed, and how
 * mistyped columns are read. A session with several windows and nodes must still give one row,
 * chosen the same way whatever the write order. Most cases build a store in their own temporary
 * folder so no rows carry over, and rows come back sorted by session id, which the index-based
 * checks rely on.
 */
#include "lirn/adapters/openclaw/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "lirn/adapters/openclaw/store_testing.hpp"
#include "lirn/util/error.hpp"

namespace lirn::openclaw {
namespace {

using testing::ClawStore;
using testing::WindowSql;

class ClawRowsTest : public ::testing::Test {
 protected:
  // Declared before store_ so the folder exists when the store opens in it and is removed only
  // after the store is destroyed.
  fs::TempDir dir_;
  ClawStore store_{dir_ / "openclaw-agent.sqlite"};
};

// The title is the first present of node label, node display name, window display name, entry
// label and entry displayName, kept only if it is not blank.
TEST_F(ClawRowsTest, TitleIsTheFirstPresentName) {
  struct Case {
    const char* name;
    std::optional<std::string> window_name, label, node_name, entry;
    std::optional<std::string> title;
  };
  // A blank label still counts as present, so "N" is never reached and the trimmed-empty title is
  // dropped; an entry label of 7 is not a string and is passed over for the displayName.
  const Case cases[] = {
      {"node label", "W", "L", "N", R"({"label":"EL"})", "L"},
      {"node display name", "W", std::nullopt, "N", R"({"label":"EL"})", "N"},
      {"window display name", "W", std::nullopt, std::nullopt, R"({"label":"EL"})", "W"},
      {"entry label", std::nullopt, std::nullopt, std::nullopt, R"({"label":"EL","displayName":"ED"})", "EL"},
      {"entry display name", std::nullopt, std::nullopt, std::nullopt, R"({"label":7,"displayName":"ED"})", "ED"},
      {"a blank first name stops the search", "W", "   ", "N", std::nullopt, std::nullopt},
      {"an entry that is not JSON", std::nullopt, std::nullopt, std::nullopt, "{label", std::nullopt},
      {"no node at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::TempDir dir;
    ClawStore store(dir / "s.sqlite");
    store.window({.session_id = "s", .display_name = c.window_name});
    // A node is written only when the case gives it something.
    if (c.label || c.node_name || c.entry) store.node("agent:main:s", c.label, c.node_name, c.entry);
    const auto read = query_rows(store.conn());
    ASSERT_EQ(read.rows.size(), 1u) << c.name;
    EXPECT_EQ(read.rows[0].hint.title, c.title) << c.name;
  }
}

// Seconds become milliseconds by multiplying by 1000: 1740000100 reads as 1740000100000. Fields a
// case leaves unset take WindowSql's defaults, which the expected values show to be 1740000000000
// created and 1740000100000 updated.
TEST_F(ClawRowsTest, TimesInSecondsOrMilliseconds) {
  struct Case {
    const char* name;
    WindowSql window;
    std::optional<int64_t> event_created;
    int64_t created, updated;
  };
  // The update time is the largest of the window's update, its transcript update and its last
  // event: 1740000100000, 1740000200 seconds (1740000200000) and 1740000300000 give 1740000300000.
  // 1740000000000000000 is above 1e12, read as milliseconds and rejected; 600000000 seconds is
  // 600000000000 ms, rejected too.
  const Case cases[] = {
      {"milliseconds", {.created_at = 1740000000000, .updated_at = 1740000100000}, std::nullopt, 1740000000000,
       1740000100000},
      {"seconds", {.created_at = 1740000000, .updated_at = 1740000100}, std::nullopt, 1740000000000, 1740000100000},
      {"the start wins over the creation", {.created_at = 1740000000000, .started_at = 1739000000}, std::nullopt,
       1739000000000, 1740000100000},
      {"the latest of the update times",
       {.updated_at = 1740000100000, .transcript_updated_at = 1740000200},
       1740000300000,
       1740000000000,
       1740000300000},
      {"zero, NULL and negative count as unknown",
       {.created_at = 0, .updated_at = std::nullopt, .transcript_updated_at = -5, .started_at = -1},
       std::nullopt,
       0,
       0},
      {"nanoseconds and times before 1990 count as unknown",
       {.created_at = 1740000000000000000, .updated_at = 600000000},
       std::nullopt,
       0,
       0},
  };
  for (const auto& c : cases) {
    fs::TempDir dir;
    ClawStore store(dir / "s.sqlite");
    WindowSql w = c.window;
    w.session_id = "s";
    store.window(w);
    // An event is written only when the case gives one a time.
    if (c.event_created) store.event("s", 1, "{}", c.event_created);
    const auto read = query_rows(store.conn());
    ASSERT_EQ(read.rows.size(), 1u) << c.name;
    EXPECT_EQ(read.rows[0].hint.created_at, c.created) << c.name;
    EXPECT_EQ(read.rows[0].hint.updated_at, c.updated) << c.name;
  }
}

// Rows come back in id order s, t, u, v, w. The entry's totalTokens counts only when its sessionId
// is the row's own id, while its model fills in whenever the window's model is absent, empty or
// blank.
TEST_F(ClawRowsTest, NodeEntryGivesModelAndTokensOfItsOwnSession) {
  store_.window({.session_id = "s", .channel = "telegram"});
  store_.window({.session_id = "t", .model = "window-model"});
  store_.window({.session_id = "u", .model = ""});
  store_.window({.session_id = "v", .model = " \t "});
  store_.window({.session_id = "w"});
  store_.node("agent:main:s", std::nullopt, std::nullopt, R"({"sessionId":"s","model":"m","totalTokens":42})");
  store_.node("agent:main:t", std::nullopt, std::nullopt, R"({"sessionId":"other","model":"m","totalTokens":42})");
  store_.node("agent:main:u", std::nullopt, std::nullopt, R"({"sessionId":"u","model":"u-model","totalTokens":-3})");
  store_.node("agent:main:v", std::nullopt, std::nullopt, R"({"sessionId":"v","model":"v-model"})");
  // A model of only an ideographic space is blank too, so w has none.
  store_.node("agent:main:w", std::nullopt, std::nullopt, R"({"sessionId":"w","model":"\u3000"})");
  const auto read = query_rows(store_.conn());
  ASSERT_EQ(read.rows.size(), 5u);
  EXPECT_EQ(read.rows[0].hint.model, "m");
  EXPECT_EQ(read.rows[0].hint.tokens, 42);
  EXPECT_EQ(read.rows[0].hint.channel, "telegram");
  EXPECT_EQ(read.rows[1].hint.model, "window-model");
  EXPECT_EQ(read.rows[1].hint.tokens, std::nullopt);  // the entry is another session's
  EXPECT_EQ(read.rows[2].hint.tokens, std::nullopt);  // a negative count is no count
  EXPECT_EQ(read.rows[2].hint.model, "u-model");       // an empty name is no model
  EXPECT_EQ(read.rows[3].hint.model, "v-model");       // nor is a blank one
  EXPECT_EQ(read.rows[4].hint.model, std::nullopt);
}

// An empty spawned_by counts as none; content_bytes sums the event text lengths, 5 + 3 = 8, and a
// session with no events reports zeros.
TEST_F(ClawRowsTest, SpawnerAndEventTotals) {
  store_.window({.session_id = "s", .spawned_by = ""});
  store_.window({.session_id = "t", .spawned_by = "agent:main:s"});
  store_.event("s", 1, "12345");
  store_.event("s", 2, "123");
  const auto read = query_rows(store_.conn());
  ASSERT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(read.rows[0].spawned_by, std::nullopt);
  EXPECT_EQ(read.rows[0].event_count, 2);
  EXPECT_EQ(read.rows[0].content_bytes, 8);
  EXPECT_EQ(read.rows[1].spawned_by, "agent:main:s");
  EXPECT_EQ(read.rows[1].event_count, 0);
  EXPECT_EQ(read.rows[1].content_bytes, 0);
}

// Several windows and nodes of one session multiply nothing, and which ones speak for
// it does not depend on the order rows were written in.
TEST(ClawRowsFanOutTest, OneRowPerSessionWithItsOwnTotals) {
  // Each order writes the same rows, and the checks must pass both ways.
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "written newest first" : "written oldest first");
    fs::TempDir dir;
    ClawStore store(dir / "s.sqlite");
    // The window with the later updated_at, k-new, speaks for s and brings its model; k-old's
    // display name and node are ignored.
    std::vector<WindowSql> windows = {
        {.session_id = "s", .session_key = "k-old", .updated_at = 1740000000000, .display_name = "old window"},
        {.session_id = "s", .session_key = "k-new", .updated_at = 1740000900000, .model = "new-model"},
    };
    std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>>> nodes = {
        {std::nullopt, "unlabelled"}, {"Labelled", std::nullopt}};
    if (reversed) {
      std::reverse(windows.begin(), windows.end());
      std::reverse(nodes.begin(), nodes.end());
    }
    for (const auto& w : windows) store.window(w);
    for (const auto& [label, name] : nodes) store.node("k-new", label, name, std::nullopt);
    store.node("k-old", "Old label", std::nullopt, std::nullopt);
    // Three 4-byte events count once each, giving 3 and 12, however many windows and nodes join
    // the session.
    for (int i = 1; i <= 3; ++i) store.event("s", i, "abcd", 1740000500000 + i);

    const auto read = query_rows(store.conn());
    ASSERT_EQ(read.rows.size(), 1u);
    const ClawRow& row = read.rows[0];
    EXPECT_EQ(row.event_count, 3);
    EXPECT_EQ(row.content_bytes, 12);
    EXPECT_EQ(row.hint.title, "Labelled");
    EXPECT_EQ(row.hint.model, "new-model");
    // The chosen window's update time beats the events' 1740000500001 to 1740000500003.
    EXPECT_EQ(row.hint.updated_at, 1740000900000);
  }
}

// A value of another type in an optional column is absent, and its row is kept; only
// a row without a text session id is set aside.
TEST_F(ClawRowsTest, AMistypedColumnIsAbsent) {
  store_.window({.session_id = "good", .model = "m"});
  store_.window({.session_id = "bad-time"});
  store_.window({.session_id = "bad-model"});
  store_.window({.session_id = "no-id"});
  store_.node("agent:main:bad-model", std::nullopt, std::nullopt, R"({"model":"from-entry"})");
  store_.event("bad-time", 1, "{}", 1740000200000);
  store_.event("bad-time", 2, "{}", std::nullopt);
  // Values of the wrong storage class: a text time, a blob spawner, a text event time, a blob
  // model, and a NULL session id.
  store_.conn().exec(
      "UPDATE session_windows SET created_at = 'yesterday', spawned_by = X'37' WHERE session_id = 'bad-time';"
      "UPDATE transcript_events SET created_at = 'later' WHERE seq = 2;"
      "UPDATE session_windows SET model = x'00ff' WHERE session_id = 'bad-model';"
      "UPDATE session_windows SET session_id = NULL WHERE session_id = 'no-id';");
  const auto read = query_rows(store_.conn());
  ASSERT_EQ(read.rows.size(), 3u);
  EXPECT_EQ(read.rows[0].session_id, "bad-model");
  // The blob model reads as absent, so the node entry's model fills in.
  EXPECT_EQ(read.rows[0].hint.model, "from-entry");
  EXPECT_EQ(read.rows[1].session_id, "bad-time");
  // The blob spawned_by and the text created_at read as absent.
  EXPECT_EQ(read.rows[1].spawned_by, std::nullopt);
  EXPECT_EQ(read.rows[1].hint.created_at, 0);
  EXPECT_EQ(read.rows[1].hint.updated_at, 1740000200000);  // the event with a time
  // The event with a text time still counts; only its time is dropped.
  EXPECT_EQ(read.rows[1].event_count, 2);
  EXPECT_EQ(read.rows[2].session_id, "good");
  // The row with a NULL id is the one set aside, with no id to report.
  ASSERT_EQ(read.unreadable.size(), 1u);
  EXPECT_EQ(read.unreadable[0].id, std::nullopt);

  store_.conn().exec("DROP TABLE session_nodes");
  // With a table gone the statement cannot run, and query_rows throws rather than returning
  // partial rows.
  EXPECT_THROW((void)query_rows(store_.conn()), Error);
}

}  // namespace
}  // namespace lirn::openclaw
