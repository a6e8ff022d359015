// A store listing takes time linear in the store, whatever plan the store's own planner
// statistics would have SQLite choose, and it takes a row for the session one session's
// read takes it for.

#include "lirn/adapters/store_listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lirn/adapters/copilot/copilot.hpp"
#include "lirn/adapters/hermes/store.hpp"
#include "lirn/adapters/openclaw/rows.hpp"
#include "lirn/adapters/opencode/rows.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn {
namespace {

// One agent's store, grown by `add` ({0}: the number of sessions, each with five
// messages), and its listing, which gives the number of rows it read.
struct Listing {
  const char* agent;
  std::vector<std::string_view> fixtures;
  const char* add;
  std::function<size_t(sql::Connection&)> list;
};

#define LIRN_SESSIONS "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
#define LIRN_MESSAGES "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5 * {0} - 1) "

const Listing kListings[] = {
    {"copilot", {"copilot/store.sql"},
     LIRN_SESSIONS "INSERT INTO sessions SELECT 'g' || i, '/w', NULL, 'S', NULL, NULL FROM n;"
     LIRN_MESSAGES "INSERT INTO turns (session_id, turn_index, user_message, assistant_response, timestamp) "
                   "SELECT 'g' || (i % {0} + 1), i, 'q', 'a', '2025-03-01 10:01:00' FROM n;",
     [](sql::Connection& c) { return copilot::query_rows(c).rows.size(); }},
    {"hermes", {"hermes/root.sql"},
     LIRN_SESSIONS "INSERT INTO sessions (id, source, started_at) SELECT 'g' || i, 'cli', 1740823200 FROM n;"
     LIRN_MESSAGES "INSERT INTO messages (session_id, role, content, timestamp) "
                   "SELECT 'g' || (i % {0} + 1), 'user', 'q', 1740823200 FROM n;",
     [](sql::Connection& c) { return hermes::query_rows(c, HermesSchema::probe(c)).rows.size(); }},
    // Half the sessions in each generation, so that every table is read.
    {"opencode", {"opencode/session.sql", "opencode/session_v2.sql"},
     LIRN_SESSIONS "INSERT INTO session (id) SELECT 'g' || i FROM n WHERE i % 2 = 0;"
     LIRN_SESSIONS "INSERT INTO session_v2 (id) SELECT 'g' || i FROM n WHERE i % 2 = 1;"
     LIRN_MESSAGES "INSERT INTO message SELECT 'm' || i, 'g' || (i % {0} + 1), i, '{{\"time\":{{\"created\":1}}}}' "
                   "FROM n;"
     LIRN_MESSAGES "INSERT INTO part SELECT 'p' || i, 'm' || i, 'g' || (i % {0} + 1), '{{}}' FROM n;"
     LIRN_MESSAGES "INSERT INTO session_message SELECT 'g' || (i % {0} + 1), i, 'user', '{{}}' FROM n;",
     [](sql::Connection& c) { return opencode::query_rows(c).rows.size(); }},
    {"openclaw", {"openclaw/schema.sql"},
     LIRN_SESSIONS "INSERT INTO session_windows (session_key, session_id, updated_at) SELECT 'k' || i, 'g' || i, 1 "
                   "FROM n;"
     LIRN_SESSIONS "INSERT INTO session_nodes (session_key, label) SELECT 'k' || i, 'L' FROM n;"
     LIRN_MESSAGES "INSERT INTO transcript_events (session_id, seq, event_json) "
                   "SELECT 'g' || (i % {0} + 1), i, '{{}}' FROM n;",
     [](sql::Connection& c) { return openclaw::query_rows(c).rows.size(); }},
};
#undef LIRN_SESSIONS
#undef LIRN_MESSAGES

// A store without an index on its session columns, whose planner statistics (written
// when it was small, or planted) claim every table holds one row: a join would then read
// a whole table once per session.
TEST(StoreListing, StepsGrowLinearlyWhateverTheStoreSaysOfItsTables) {
  for (const Listing& listing : kListings) {
    SCOPED_TRACE(listing.agent);
    const auto steps_for = [&](int sessions) {
      fs::TempDir dir("lirn-listing-");
      const std::string db = dir / "store.db";
      {
        auto conn = testing::fixture_store(db, listing.fixtures);
        conn.exec(fmt::format(fmt::runtime(listing.add), sessions));
        conn.exec("ANALYZE; UPDATE sqlite_stat1 SET stat = CASE WHEN idx IS NULL THEN '1' ELSE '1 1' END");
      }
      auto conn = sql::Connection::open(db, sql::OpenMode::ReadOnly);
      int64_t steps = 0;
      const auto count = [](void* n) {
        ++*static_cast<int64_t*>(n);
        return 0;
      };
      sqlite3_progress_handler(conn.handle(), 1, count, &steps);
      EXPECT_GE(listing.list(conn), static_cast<size_t>(sessions));
      return steps;
    };
    const int64_t once = steps_for(1000);
    const int64_t twice = steps_for(2000);
    EXPECT_LT(twice, once * 5 / 2) << once << " steps for 1000 sessions, " << twice << " for 2000";
  }
}

// What a statement reads whole, as the reads around a damaged page judge it: a table or
// index it scans, or indexes for itself, is named; one it only searches, the schema, and
// what is not a table are not.
TEST(StoreListing, AStatementThatReadsATableWholeIsToldFromOneThatSearches) {
  fs::TempDir dir("lirn-listing-");
  auto conn = sql::Connection::open(dir / "store.db", sql::OpenMode::ReadWriteCreate);
  conn.exec("CREATE TABLE t(sid TEXT, v TEXT); CREATE INDEX t_by_sid ON t(sid); CREATE TABLE u(sid TEXT, w TEXT);"
            "CREATE TABLE k(sid TEXT PRIMARY KEY, w TEXT) WITHOUT ROWID; CREATE TEMP TABLE c(sid TEXT, w TEXT);");
  const struct {
    const char* sql;
    std::optional<std::string> whole;
  } cases[] = {
      {"SELECT v FROM t WHERE sid = ?1 ORDER BY v", std::nullopt},
      {"SELECT w FROM k WHERE sid = ?1", std::nullopt},
      {"SELECT count(*) FROM sqlite_master", std::nullopt},
      {"SELECT 1 FROM pragma_table_info('t') WHERE name = ?1", std::nullopt},
      {"SELECT ?1", std::nullopt},
      {"SELECT w FROM u WHERE sid = ?1", "u"},
      {"SELECT sid FROM t", "t"},
      {"SELECT count(*) FROM u", "u"},
      {"SELECT w FROM k", "k"},
      {"SELECT w FROM c WHERE sid = ?1", "c"},
      {"SELECT v FROM t WHERE sid IN (SELECT sid FROM u WHERE w = ?1)", "u"},
      {"SELECT w FROM u WHERE sid IN (SELECT sid FROM t WHERE sid = ?1)", "u"},
      {"SELECT t.v FROM t, u WHERE u.w = t.v AND t.sid = ?1", "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(table_read_whole(conn, c.sql), c.whole);
  }
}

// Where a damaged page stops a listing, its sessions are read one by one only where each
// statement of a session's read searches every table it reads: a look-up the store has no
// index for gets a temporary one, and where the reader does not say it needs one, the
// store is reported whole at once, with the damage, before any table is read once per
// session.
TEST(StoreListing, AroundADamagedPageSessionsAreReadThroughSearchesOnly) {
  struct Row {
    std::string id;
    int64_t rows = 0;
  };
  fs::TempDir dir("lirn-listing-");
  const std::string db = dir / "store.db";
  sql::Connection::open(db, sql::OpenMode::ReadWriteCreate)
      .exec("CREATE TABLE t(sid TEXT, v TEXT); CREATE INDEX t_by_sid ON t(sid); CREATE TABLE u(sid TEXT, w TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO t SELECT 's' || (i % 60), CASE WHEN i = 150 THEN 'MARK' ELSE '' END || "
            "printf('%.*c', 400, 'x') FROM n;"
            "INSERT INTO u SELECT DISTINCT sid, 'w' FROM t;");
  {
    std::string bytes = fs::read_file(db);
    const size_t page = bytes.find("MARK") / 4096 * 4096;
    bytes.replace(page, 4096, 4096, 'x');
    fs::write_file(db, bytes);
  }
  const auto listing = [](sql::Connection& conn) {
    sql::Statement st = conn.prepare("SELECT sid, count(*) FROM t NOT INDEXED GROUP BY sid");
    return read_store_rows<Row>(st, 0, [](const sql::Statement& row) { return Row{row.text(0), row.int64(1)}; });
  };
  const auto ids = [](sql::Connection& conn) { return std::optional(ids_read_somehow(conn, {"SELECT sid FROM t"})); };
  int reads = 0;
  const auto one = [&reads](sql::Connection& conn, const std::string& id) {
    ++reads;
    StoreRows<Row> out;
    sql::Statement t = conn.prepare("SELECT count(v) FROM t WHERE sid = ?1");
    sql::Statement u = conn.prepare("SELECT count(*) FROM u WHERE sid = ?1");
    t.bind(1, id);
    u.bind(1, id);
    if (t.step() && u.step() && u.int64(0) > 0) out.rows.push_back(Row{id, t.int64(0)});
    return out;
  };
  const struct {
    const char* what;
    std::vector<KeyColumn> keys;
  } cases[] = {
      {"every look-up named", {{"t", "sid"}, {"u", "sid"}}},
      {"a look-up not named", {{"t", "sid"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHandles handles("t");
    handles.begin_scan();
    auto lease = handles.lease(db);
    ASSERT_TRUE(lease);
    reads = 0;
    try {
      const StoreRows<Row> rows = lease->read(
          [&](sql::Connection&) { return rows_around_damage<Row>(*lease, c.keys, listing, ids, one); });
      EXPECT_EQ(c.keys.size(), 2u) << "read " << rows.rows.size() << " sessions";
      EXPECT_EQ(reads, 60);
      EXPECT_EQ(rows.rows.size() + rows.unreadable.size(), 60u);
      ASSERT_THAT(rows.unreadable, ::testing::Not(::testing::IsEmpty()));
      EXPECT_LT(rows.unreadable.size(), 10u);
      for (const Row& row : rows.rows) EXPECT_EQ(row.rows, 5) << row.id;
      for (const UnreadableRow& bad : rows.unreadable) EXPECT_EQ(bad.error, "database disk image is malformed");
    } catch (const Error& e) {
      EXPECT_EQ(c.keys.size(), 1u) << e.full();
      EXPECT_EQ(e.full(), "database disk image is malformed");
      EXPECT_EQ(reads, 1);
    }
    handles.end_scan();
  }
}

}  // namespace
}  // namespace lirn

namespace lirn {
namespace {

// The values a store's session column may hold where an agent wrote a session's id, and
// the column types it may have been declared with.
constexpr const char* kColumnTypes[] = {"TEXT", "TEXT COLLATE NOCASE", "TEXT COLLATE RTRIM", "INTEGER", "NUMERIC",
                                        "REAL", ""};
constexpr const char* kValues[] = {"'Mixed'", "'mixed'", "'mixed '", "'42'", "'042'", "42", "42.0", "x'3432'",
                                   "CAST(x'6878FF' AS TEXT)", "CAST(x'6878FE' AS TEXT)", "NULL"};
constexpr std::string_view kIds[] = {"Mixed", "mixed", "mixed ", "42", "042", "hx\xFF", "hx\xFE", "4"};

// Whatever the column's type and collation, the read of one session and the listing take
// a row for the same session (and its index still finds the rows): under NOCASE "Mixed"
// is not "mixed", and the "42" an integer column keeps as 42 is still "42", never "042".
TEST(StoreListing, OneSessionsRowsAreTheRowsTheListingGivesIt) {
  for (const char* type : kColumnTypes) {
    SCOPED_TRACE(type);
    auto conn = sql::Connection::open(":memory:", sql::OpenMode::ReadWriteCreate);
    conn.exec(fmt::format("CREATE TABLE t (n INTEGER PRIMARY KEY, session_id {}); CREATE INDEX t_s ON t(session_id)",
                          type));
    for (const char* v : kValues) conn.exec(fmt::format("INSERT INTO t (session_id) VALUES ({})", v));
    std::map<std::string, std::set<int64_t>> listed;
    {
      sql::Statement all = conn.prepare("SELECT session_id, n FROM t");
      std::string digits;
      while (all.step()) {
        if (const auto id = session_named(all, 0, digits)) listed[std::string(*id)].insert(all.int64(1));
      }
    }
    for (const std::string_view id : kIds) {
      SCOPED_TRACE(id);
      sql::Statement one = conn.prepare("SELECT n FROM t WHERE " + only_session("session_id", 1, id));
      bind_only_session(one, 1, id);
      std::set<int64_t> found;
      while (one.step()) EXPECT_TRUE(found.insert(one.int64(0)).second) << "a row found twice";
      const auto it = listed.find(std::string(id));
      EXPECT_EQ(found, it == listed.end() ? std::set<int64_t>{} : it->second);
      sql::Statement plan =
          conn.prepare("EXPLAIN QUERY PLAN SELECT n FROM t WHERE " + only_session("session_id", 1, id));
      ASSERT_TRUE(plan.step());
      EXPECT_EQ(plan.text(3), "SEARCH t USING COVERING INDEX t_s (session_id=?)");
    }
    // Each value stands for its own bytes only.
    if (std::string_view(type).starts_with("TEXT")) {
      EXPECT_EQ(listed["Mixed"].size(), 1u);
      EXPECT_EQ(listed["mixed"].size(), 1u);
      EXPECT_EQ(listed["hx\xFF"].size(), 1u);
    } else if (std::string_view(type) == "INTEGER") {
      EXPECT_EQ(listed["42"].size(), 4u);  // '42', '042', 42, 42.0: all stored as 42
      EXPECT_FALSE(listed.contains("042"));
    }
  }
}

}  // namespace
}  // namespace lirn
