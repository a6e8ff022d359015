/*
 * Tests the Copilot store adapter against a fixture SQLite store under a temporary agent home:
 * listing, quick metadata, transcript and session parsing, mistyped columns, unreadable stores,
 * implausible dates and custom roots. The fixture holds the sessions s-full, s-sparse and s-empty
 * with their turns. Tests change rows through the connection kept open from setup and then query
 * the adapter, whose store is the same file.
 */
#include "lirn/adapters/copilot/copilot.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn {
namespace {

// The store path below the agent home, the one the default constructor opens.
constexpr const char* kDb = ".copilot/session-store.db";

class CopilotAdapterTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh store built from the fixture SQL; the connection stays open so
  // tests can edit rows afterwards.
  void SetUp() override { conn_ = testing::fixture_store(home_ / kDb, {"copilot/store.sql"}); }

  // A listed ref for a session, named by the store path, "#" and the native id.
  SessionFileRef ref_of(const std::string& id) const { return testing::listed_ref(adapter_, home_ / kDb + "#" + id, 0); }

  testing::AgentHome home_;
  sql::Connection conn_;
  CopilotAdapter adapter_;
};

TEST_F(CopilotAdapterTest, ListsSessionsWithTurnsAsStorePaths) {
  EXPECT_TRUE(adapter_.detect());
  EXPECT_EQ(adapter_.data_roots(), std::vector<std::string>{home_ / kDb});
  auto refs = adapter_.list_session_files();
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.native_id < b.native_id; });
  // Only two sessions are listed: s-empty has no turns and is left out.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].native_id, "s-full");
  EXPECT_EQ(refs[0].path, home_ / kDb + "#s-full");
  // The listing's mtime is the session's updated time and its size the content length.
  EXPECT_EQ(refs[0].mtime_ms, sqlite_dt_ms("2025-03-01 10:05:00"));
  // Characters, not bytes: "é" counts once.
  EXPECT_EQ(refs[0].size, 14 + 6 + 10 + 7);
  EXPECT_EQ(refs[0].agent, AgentId::Copilot);
  EXPECT_EQ(refs[1].native_id, "s-sparse");
  // A session's store path is not a file ref of its own.
  EXPECT_FALSE(adapter_.file_ref(refs[0].path));
}

TEST_F(CopilotAdapterTest, QuickMetaReadsRowsOnly) {
  const auto full = ref_of("s-full");
  const auto sparse = ref_of("s-sparse");
  // A ref the store does not hold is left out of the result rather than failing it.
  SessionFileRef stranger{"nope", home_ / kDb + "#nope", 1, 1, AgentId::Copilot};
  const auto quick = adapter_.quick_meta({full, sparse, stranger});
  ASSERT_TRUE(quick);
  ASSERT_EQ(quick->size(), 2u);
  const SessionMeta& m = quick->at(full.path);
  EXPECT_EQ(m.key, "copilot:s-full");
  EXPECT_EQ(m.title, "Fix the parser");
  EXPECT_EQ(m.project_path, "/home/u/proj");
  EXPECT_EQ(m.project_name, "proj");
  EXPECT_EQ(m.git_branch, "main");
  EXPECT_EQ(m.created_at, sqlite_dt_ms("2025-03-01 10:00:00"));
  // Quick metadata reads no turns, so its message count is 0.
  EXPECT_EQ(m.message_count, 0);
  EXPECT_EQ(m.file_size, full.size);
  // With no summary and no messages read, the quick title stays "Untitled".
  EXPECT_EQ(quick->at(sparse.path).title, "Untitled");
}

TEST_F(CopilotAdapterTest, ParsesTurnsInOrderWithTheirTimes) {
  const auto parsed = adapter_.parse_transcript(ref_of("s-full"));
  ASSERT_EQ(parsed.messages.size(), 4u);
  const int64_t t0 = sqlite_dt_ms("2025-03-01 10:01:00");
  // Turn times come in more than one text form; both parse to instants, and a turn's user and
  // assistant messages share its time.
  const int64_t t1 = sqlite_dt_ms("2025-03-01T10:04:00Z");
  struct Want {
    Role role;
    const char* text;
    int64_t ts;
  };
  const Want want[] = {{Role::User, "fix it", t0},
                       {Role::Assistant, "Done: é", t0},
                       {Role::User, "and the tests?", t1},
                       {Role::Assistant, "Added.", t1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed.messages[i].seq, static_cast<int64_t>(i));
    EXPECT_EQ(parsed.messages[i].role, want[i].role);
    EXPECT_EQ(parsed.messages[i].text, want[i].text);
    EXPECT_EQ(parsed.messages[i].timestamp, want[i].ts);
  }
  // The full parse counts the four text messages, unlike quick metadata's 0.
  EXPECT_EQ(parsed.meta.message_count, 4);
  EXPECT_EQ(parsed.meta.title, "Fix the parser");

  const auto session = adapter_.parse_session(ref_of("s-full"));
  // The session parse yields one unit per text message and no unknown lines.
  ASSERT_EQ(session.units.size(), 4u);
  EXPECT_EQ(session.units[1].text, "Done: é");
  EXPECT_EQ(session.unknown_lines, 0u);
}

// A time stored as a number is absent; its turn is still read.
TEST_F(CopilotAdapterTest, SparseSessionSkipsBlanksAndMistypedTimes) {
  const auto ref = ref_of("s-sparse");
  const auto parsed = adapter_.parse_transcript(ref);
  ASSERT_EQ(parsed.messages.size(), 4u);
  EXPECT_EQ(parsed.messages[0].text, "first question");
  EXPECT_EQ(parsed.messages[0].timestamp, sqlite_dt_ms("2025-03-02 07:00:00"));
  EXPECT_EQ(parsed.messages[1].text, "numeric time");
  EXPECT_FALSE(parsed.messages[1].timestamp);
  // Two assistant messages in a row: a turn whose user text is blank or missing adds its response
  // alone.
  EXPECT_EQ(parsed.messages[2].role, Role::Assistant);
  EXPECT_EQ(parsed.messages[2].text, "kept without it");
  EXPECT_FALSE(parsed.messages[2].timestamp);
  EXPECT_EQ(parsed.messages[3].role, Role::Assistant);
  EXPECT_EQ(parsed.messages[3].text, "late answer");
  EXPECT_FALSE(parsed.messages[3].timestamp);
  // The title comes from the first user message; without a readable created date the
  // session begins at its earliest dated turn.
  EXPECT_EQ(parsed.meta.title, "first question");
  EXPECT_EQ(parsed.meta.created_at, sqlite_dt_ms("2025-03-02 07:00:00"));
  EXPECT_EQ(parsed.meta.updated_at, sqlite_dt_ms("2025-03-02T08:00:00Z"));
  EXPECT_EQ(parsed.meta.project_path, "");
  // An empty cwd gives the "Unknown project" name, and no branch is set.
  EXPECT_EQ(parsed.meta.project_name, "Unknown project");
  EXPECT_FALSE(parsed.meta.git_branch);
}

TEST_F(CopilotAdapterTest, SessionWithoutTurnsParsesEmpty) {
  const auto parsed = adapter_.parse_transcript(ref_of("s-empty"));
  EXPECT_TRUE(parsed.messages.empty());
  EXPECT_EQ(parsed.meta.message_count, 0);
  EXPECT_EQ(parsed.meta.title, "Empty one");
  // Neither time is set: the row gives none and there are no turns to fall back on.
  EXPECT_EQ(parsed.meta.created_at, 0);
  EXPECT_EQ(parsed.meta.updated_at, 0);
}

TEST_F(CopilotAdapterTest, ParseErrors) {
  try {
    // The id is bound as a parameter, so its quotes and comment marks are matched as bytes of an
    // id the store does not hold; the error names the ref's id.
    adapter_.parse_transcript(ref_of("missing'; DROP TABLE sessions; --"));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "copilot session missing'; DROP TABLE sessions; -- not in store");
  }
  // An adapter whose store file does not exist fails parses with the open error, lists nothing and
  // gives no quick metadata.
  CopilotAdapter absent(home_ / "nowhere.db");
  try {
    absent.parse_transcript(ref_of("s-full"));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "cannot open copilot store");
  }
  EXPECT_TRUE(absent.list_session_files().empty());
  EXPECT_FALSE(absent.quick_meta({}));
}

// One mistyped row used to empty the whole listing (and the scan then removed every
// Copilot session). A value of another type in an optional column is now absent, and
// a row without a text id is passed over and counted.
TEST_F(CopilotAdapterTest, AMistypedColumnCostsOnlyItself) {
  ASSERT_EQ(adapter_.list_session_files().size(), 2u);
  // An integer created_at and a blob cwd are values of another type in optional columns, so both
  // read as absent.
  conn_.exec("UPDATE sessions SET created_at = 1740000000, cwd = X'2f78' WHERE id = 's-sparse'");
  // A row with a null id is the one row skipped and counted.
  conn_.exec("INSERT INTO sessions VALUES (NULL, NULL, NULL, 'no id', NULL, NULL)");
  // The store's mtime is moved forward so the listing is read again rather than taken from before
  // the edits.
  fs::set_mtime_ms(home_ / kDb, 2000000000000);
  ListingReport report;
  const auto refs = adapter_.list_session_files(report);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(report.unreadable().empty());
  EXPECT_EQ(report.skipped_rows(), 1u);
  const auto sparse = ref_of("s-sparse");
  const auto quick = adapter_.quick_meta({ref_of("s-full"), sparse});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->size(), 2u);
  const auto parsed = adapter_.parse_transcript(sparse);
  // With created_at now absent, the session begins at its first dated turn.
  EXPECT_EQ(parsed.meta.created_at, sqlite_dt_ms("2025-03-02 07:00:00"));  // the first dated turn
  EXPECT_EQ(quick->at(sparse.path).created_at, parsed.meta.created_at);
  EXPECT_EQ(parsed.meta.project_path, "");
  EXPECT_EQ(parsed.messages.size(), 4u);
}

// A store that is there but cannot be read is reported, never listed as empty.
TEST_F(CopilotAdapterTest, AnUnreadableStoreIsReported) {
  using Damage = std::function<void(sql::Connection&, const std::string&)>;
  // Each case damages the store a different way and gives the error the listing reports and the
  // one a parse throws; for the pipe the parse prefixes the open failure.
  const struct {
    const char* what;
    Damage damage;
    std::string error;
    std::string parse_error;
  } cases[] = {
      {"a table dropped", [](sql::Connection& c, const std::string&) { c.exec("DROP TABLE turns"); },
       "no such table: turns", "no such table: turns"},
      {"not a database", [](sql::Connection&, const std::string& db) { fs::write_file(db, std::string(4096, 'x')); },
       "file is not a database", "file is not a database"},
      {"a pipe in its place",
       [](sql::Connection&, const std::string& db) {
         std::filesystem::remove(db);
         ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
       },
       "not a regular file", "cannot open copilot store: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own store file, so damage does not carry into the next case.
    const std::string db = home_ / (std::string(c.what) + ".db");
    auto conn = testing::fixture_store(db, {"copilot/store.sql"});
    CopilotAdapter adapter(db);
    // The listing succeeds first, so the later failure comes from the damage alone.
    ASSERT_EQ(adapter.list_session_files().size(), 2u);
    c.damage(conn, db);
    // The fixture connection is closed before the adapter reads again.
    conn.close();
    ListingReport report;
    // The listing comes back empty, yet the store is reported unreadable with its path and error.
    EXPECT_TRUE(adapter.list_session_files(report).empty());
    ASSERT_EQ(report.unreadable().size(), 1u);
    EXPECT_EQ(report.unreadable()[0].path, db);
    EXPECT_EQ(report.unreadable()[0].error, c.error);
    EXPECT_FALSE(adapter.quick_meta({}));
    try {
      adapter.parse_transcript(SessionFileRef{"s-full", db + "#s-full", 0, 0, AgentId::Copilot});
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.parse_error);
    }
  }
  // A store that does not exist is not unreadable: it lists nothing and reports nothing.
  ListingReport none;
  EXPECT_TRUE(CopilotAdapter(home_ / "nowhere.db").list_session_files(none).empty());
  EXPECT_TRUE(none.unreadable().empty());
}

// Dates outside 1990 to tomorrow (a zero date, a far future, a stray epoch) count as absent.
TEST_F(CopilotAdapterTest, ImplausibleDatesAreAbsent) {
  // A stray epoch and a far-future date make both recorded session times implausible.
  conn_.exec("UPDATE sessions SET created_at = '1970-01-01 00:00:05', updated_at = '2999-01-01 00:00:00' "
             "WHERE id = 's-full'");
  // Turn 2's time becomes a zero date, leaving 10:04 the only plausible time, so it serves as
  // first turn, created and updated time.
  conn_.exec("UPDATE turns SET timestamp = '0001-01-01 00:00:00' WHERE id = 2");
  const auto ref = ref_of("s-full");
  // The one plausible turn time is all the session's dates, the listing's too.
  EXPECT_EQ(ref.mtime_ms, sqlite_dt_ms("2025-03-01T10:04:00Z"));
  const auto parsed = adapter_.parse_transcript(ref);
  EXPECT_EQ(parsed.meta.created_at, sqlite_dt_ms("2025-03-01T10:04:00Z"));
  EXPECT_EQ(parsed.meta.updated_at, sqlite_dt_ms("2025-03-01T10:04:00Z"));
  // The first turn's messages lose their time; the second turn's keep theirs.
  EXPECT_FALSE(parsed.messages.at(0).timestamp);
  EXPECT_EQ(parsed.messages.at(2).timestamp, sqlite_dt_ms("2025-03-01T10:04:00Z"));
}

TEST_F(CopilotAdapterTest, CustomRootTakesAFileOrAFolder) {
  // Reads the store path back from the adapter a custom root made.
  const auto as_copilot = [](const AdapterPtr& a) { return dynamic_cast<const CopilotAdapter&>(*a).db_path(); };
  EXPECT_EQ(as_copilot(adapter_.with_custom_root(home_ / kDb)), home_ / kDb);
  EXPECT_EQ(as_copilot(adapter_.with_custom_root(home_ / ".copilot")), home_ / ".copilot/session-store.db");
  // A folder always gets "session-store.db" joined to it, even the home itself; no ".copilot"
  // folder is looked for.
  EXPECT_EQ(as_copilot(adapter_.with_custom_root(home_.path())), home_ / "session-store.db");
  // A relative root is made absolute once, so its session paths hold from any folder.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(CopilotAdapter("rel/session-store.db").db_path(), cwd + "/rel/session-store.db");
  EXPECT_EQ(as_copilot(adapter_.with_custom_root("mirror")), cwd + "/mirror/session-store.db");
}

}  // namespace
}  // namespace lirn
