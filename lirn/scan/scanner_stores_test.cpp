// The scan over agents that keep their sessions in SQLite stores of their own: a store
// that fails to read keeps its indexed sessions, and a locked store costs one busy wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "lirn/adapters/antigravity/antigravity.hpp"
#include "lirn/adapters/codex/codex.hpp"
#include "lirn/adapters/copilot/copilot.hpp"
#include "lirn/adapters/grok/grok.hpp"
#include "lirn/adapters/hermes/hermes.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/opencode/opencode.hpp"
#include "lirn/adapters/sqlite_ro_testing.hpp"
#include "lirn/adapters/store_bounds.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/scan/scan_test_support.hpp"
#include "lirn/scan/scan_writer.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/holding_child.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn {
namespace {

using ::testing::SizeIs;

// One agent's store: where it lives, how it is made, and the adapter that reads it.
struct StoreKind {
  const char* agent;
  const char* db;       // inside the agent home
  const char* fixture;  // its tables, and a few sessions unless `sessions` gives them
  const char* sessions;
  std::function<AdapterPtr(const std::string& db, StoreOpenOptions)> adapter;
  const char* drop;         // a statement that drops a table the listing reads
  const char* mistype;      // a statement that stores one value of the wrong type in an optional column
  const char* mistyped_id;  // the session whose row holds it
  const char* add_sessions;  // thirty more sessions, named "lock-<n>", each with a message
  const char* table;         // a table the listing reads whole
  const char* text_column;   // a text column of it that the listing reads
  // A hundred sessions "page-<n>" of ten rows each, found by an index on their session,
  // one row holding kMark (of one row each, where a session is one row).
  const char* paged;
  const char* id_table;      // the table a listing takes the sessions' ids from
  const char* id_index;      // the index of its ids (OpenClaw's made by kIdIndexes)
  const char* lookup_index;  // the index of `table` that paged makes; none where `table` is the listing
};

// What a row of the paged sessions holds where a page of the store is to be damaged.
constexpr std::string_view kMark = "DAMAGED-PAGE-MARK";

// The OpenCode and OpenClaw fixtures hold tables only; these give them sessions.
constexpr const char* kOpencodeSessions =
    "INSERT INTO session (id, title, time_created, time_updated) VALUES "
    "('ses_a', 'A', 1700000000000, 1700000001000), ('ses_b', 'B', 1700000000000, 1700000002000);"
    "INSERT INTO message VALUES ('m_a', 'ses_a', 1, '{\"role\":\"user\"}'), ('m_b', 'ses_b', 1, '{\"role\":\"user\"}');"
    "INSERT INTO part VALUES ('p_a', 'm_a', 'ses_a', '{\"type\":\"text\",\"text\":\"alpha\"}'),"
    " ('p_b', 'm_b', 'ses_b', '{\"type\":\"text\",\"text\":\"beta\"}');";
#define LIRN_CLAW_MESSAGE "'{\"type\":\"message\",\"id\":\"a\",\"message\":{\"role\":\"user\",\"content\":\"q\"}}'"
constexpr const char* kOpenclawSessions =
    "INSERT INTO session_windows (session_key, session_id, created_at, updated_at) VALUES "
    "('agent:work:c-a', 'c-a', 1700000000000, 1700000001000), ('agent:work:c-b', 'c-b', 1700000000000, 1700000002000);"
    "INSERT INTO transcript_events (session_id, seq, event_json) VALUES "
    "('c-a', 1, " LIRN_CLAW_MESSAGE "), ('c-b', 1, " LIRN_CLAW_MESSAGE ");";

// An OpenClaw store lies in an agent folder of the agents folder the adapter reads.
std::string claw_agents_dir(const std::string& db) {
  return std::filesystem::path(db).parent_path().parent_path().parent_path().string();
}

#define LIRN_THIRTY "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
// Rows (i, k) of a hundred sessions of ten rows each, in session order; `body` is a few
// hundred bytes of each, the marked one in session 50.
#define LIRN_PAGED                                                                                       \
  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100), "                       \
  "k(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM k WHERE k < 9), "                                        \
  "r(i, k, body) AS (SELECT i, k, CASE WHEN i = 50 AND k = 5 THEN 'DAMAGED-PAGE-MARK ' ELSE '' END || "   \
  "'row ' || i || '-' || k || ' ' || printf('%.*c', 300, 'x') FROM n, k ORDER BY i, k) "

const StoreKind kStores[] = {
    {"copilot", ".copilot/session-store.db", "copilot/store.sql", "",
     [](const std::string& db, StoreOpenOptions o) { return std::make_unique<CopilotAdapter>(db, o); },
     "DROP TABLE turns", "UPDATE sessions SET created_at = 1740000000 WHERE id = 's-sparse'", "s-sparse",
     LIRN_THIRTY "INSERT INTO sessions SELECT 'lock-' || i, '/w', NULL, 'Locked ' || i, '2025-03-01 10:00:00', "
     "'2025-03-01 10:00:00' FROM n;"
     "INSERT INTO turns (session_id, turn_index, user_message, assistant_response, timestamp) "
     "SELECT id, 0, 'q', 'a', created_at FROM sessions WHERE id LIKE 'lock-%';",
     "turns", "user_message",
     "CREATE INDEX turns_by_session ON turns(session_id);"
     "INSERT INTO sessions SELECT 'page-' || i, '/w', NULL, 'Paged ' || i, '2025-03-01 10:00:00', "
     "'2025-03-01 10:00:00' FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
     "SELECT i FROM n);" LIRN_PAGED
     "INSERT INTO turns (session_id, turn_index, user_message, assistant_response, timestamp) "
     "SELECT 'page-' || i, k, body, 'a', '2025-03-01 10:00:00' FROM r;",
     "sessions", "sqlite_autoindex_sessions_1", "turns_by_session"},
    {"hermes", ".hermes/state.db", "hermes/root.sql", "",
     [](const std::string& db, StoreOpenOptions o) {
       return std::make_unique<HermesAdapter>(std::vector<std::string>{db}, o);
     },
     "DROP TABLE messages", "UPDATE sessions SET started_at = 'yesterday' WHERE id = 'h-orphan'", "h-orphan",
     LIRN_THIRTY "INSERT INTO sessions (id, source, title, started_at) SELECT 'lock-' || i, 'cli', 'Locked ' || i, "
     "1740823200 FROM n;"
     "INSERT INTO messages (session_id, role, content, timestamp) "
     "SELECT id, 'user', 'q', started_at FROM sessions WHERE id LIKE 'lock-%';",
     "messages", "content",
     "CREATE INDEX messages_by_session ON messages(session_id, timestamp);"
     "INSERT INTO sessions (id, source, title, started_at) SELECT 'page-' || i, 'cli', 'Paged ' || i, 1740823200 "
     "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n);"
     LIRN_PAGED "INSERT INTO messages (session_id, role, content, timestamp) "
     "SELECT 'page-' || i, 'user', body, 1740823200 + k FROM r;",
     "sessions", "sqlite_autoindex_sessions_1", "messages_by_session"},
    {"opencode", ".local/share/opencode/opencode.db", "opencode/session.sql", kOpencodeSessions,
     [](const std::string& db, StoreOpenOptions o) {
       return std::make_unique<OpencodeAdapter>(std::vector<std::string>{db}, o);
     },
     "DROP TABLE session", "UPDATE session SET time_updated = 'soon' WHERE id = 'ses_b'", "ses_b",
     LIRN_THIRTY "INSERT INTO session (id, title, time_created, time_updated) SELECT 'lock-' || i, 'Locked ' || i, "
     "1740823200000, 1740823200000 FROM n;"
     "INSERT INTO message SELECT 'm' || id, id, 1, '{\"role\":\"user\"}' FROM session WHERE id LIKE 'lock-%';"
     "INSERT INTO part SELECT 'p' || id, 'm' || id, id, '{\"type\":\"text\",\"text\":\"q\"}' FROM session "
     "WHERE id LIKE 'lock-%';",
     "part", "data",
     "CREATE INDEX message_by_session ON message(session_id); CREATE INDEX part_by_session ON part(session_id);"
     "INSERT INTO session (id, title, time_created, time_updated) SELECT 'page-' || i, 'Paged ' || i, "
     "1740823200000, 1740823200000 "
     "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n);"
     LIRN_PAGED "INSERT INTO message SELECT 'm' || i || '-' || k, 'page-' || i, 1740823200000 + k, "
     "'{\"role\":\"user\"}' FROM r;" LIRN_PAGED
     "INSERT INTO part SELECT 'p' || i || '-' || k, 'm' || i || '-' || k, 'page-' || i, "
     "json_object('type', 'text', 'text', body) FROM r;",
     "session", "sqlite_autoindex_session_1", "part_by_session"},
    {"antigravity", ".gemini/antigravity-cli/conversation_summaries.db", "antigravity/store.sql", "",
     [](const std::string& db, StoreOpenOptions o) { return std::make_unique<AntigravityAdapter>(db, o); },
     "DROP TABLE conversation_summaries",
     "UPDATE conversation_summaries SET last_modified_time = 12 WHERE conversation_id = 'c-bare'", "c-bare",
     LIRN_THIRTY "INSERT INTO conversation_summaries SELECT 'lock-' || i, 'Locked ' || i, 'preview', 1, "
     "'2025-03-01 10:00:00', '[]', '', 0 FROM n;",
     "conversation_summaries", "preview",
     "INSERT INTO conversation_summaries SELECT 'page-' || i, 'Paged ' || i, "
     "CASE WHEN i = 50 THEN 'DAMAGED-PAGE-MARK ' ELSE '' END || printf('%.*c', 2000, 'x'), 1, "
     "'2025-03-01 10:00:00', '[]', '', 0 "
     "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n);",
     "conversation_summaries", "sqlite_autoindex_conversation_summaries_1", nullptr},
    {"openclaw", ".openclaw/agents/work/agent/openclaw-agent.sqlite", "openclaw/schema.sql", kOpenclawSessions,
     [](const std::string& db, StoreOpenOptions o) { return std::make_unique<OpenclawAdapter>(claw_agents_dir(db), o); },
     "DROP TABLE transcript_events", "UPDATE session_windows SET created_at = 'soon' WHERE session_id = 'c-b'", "c-b",
     LIRN_THIRTY "INSERT INTO session_windows (session_key, session_id, created_at, updated_at) "
     "SELECT 'agent:work:lock-' || i, 'lock-' || i, 1740823200000, 1740823200000 FROM n;"
     "INSERT INTO transcript_events (session_id, seq, event_json) "
     "SELECT session_id, 1, " LIRN_CLAW_MESSAGE " FROM session_windows WHERE session_id LIKE 'lock-%';",
     "transcript_events", "event_json",
     "CREATE INDEX events_by_session ON transcript_events(session_id, seq);"
     "CREATE INDEX active_by_session ON session_transcript_active_events(session_id, active_position);"
     "INSERT INTO session_windows (session_key, session_id, created_at, updated_at) "
     "SELECT 'agent:work:page-' || i, 'page-' || i, 1740823200000, 1740823200000 "
     "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) SELECT i FROM n);"
     LIRN_PAGED "INSERT INTO transcript_events (session_id, seq, event_json) SELECT 'page-' || i, k + 1, "
     "json_object('type', 'message', 'id', 'e' || k, 'message', json_object('role', 'user', 'content', body)) "
     "FROM r;",
     "session_windows", "windows_by_session", "events_by_session"},
};
#undef LIRN_THIRTY
#undef LIRN_PAGED
#undef LIRN_CLAW_MESSAGE

class ScanStores : public scan_test::ScanFixture {
 protected:
  testing::AgentHome home;

  std::string make_store(const StoreKind& kind) {
    const std::string db = home / kind.db;
    testing::fixture_store(db, {kind.fixture}).exec(kind.sessions);
    return db;
  }

  // A new store of `kind`, made the one source of an emptied index and scanned without
  // a word on standard error; its path.
  std::string scanned_store(const StoreKind& kind) {
    exec("DELETE FROM sessions");
    const std::string db = make_store(kind);
    adapters.clear();
    adapters.push_back(kind.adapter(db, {}));
    EXPECT_THAT(scan_stores(), ::testing::IsEmpty());
    return db;
  }

  // Scans with `adapters`; gives the scan's standard-error lines.
  std::vector<std::string> scan_stores(Parsing parsing = Parsing::Inline) {
    StoreScanWriter writer(store);
    ::testing::internal::CaptureStderr();
    events = scan_test::RecordingEvents();
    last_summary = run_scan(adapters, store, events, ScanMode::Incremental, writer, parsing);
    return lines(::testing::internal::GetCapturedStderr());
  }
};

// A store made unreadable or a table dropped: the scan keeps every indexed session of
// what it could not read, says so in one line, and the next scan changes nothing.
TEST_F(ScanStores, WhatCannotBeReadKeepsItsSessions) {
  for (const StoreKind& kind : kStores) {
    struct Damage {
      const char* what;
      std::function<void(sql::Connection&, const std::string& db)> apply;
    };
    const Damage damages[] = {
        {"made unreadable",
         [](sql::Connection&, const std::string& db) { fs::write_file(db, std::string(8192, 'x')); }},
        {"a table dropped", [&](sql::Connection& c, const std::string&) { c.exec(kind.drop); }},
    };
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(kind.agent) + ", " + damage.what);
      const std::string db = scanned_store(kind);
      const auto indexed = rows("SELECT key, file_path, file_mtime, title FROM sessions ORDER BY key");
      ASSERT_THAT(indexed, SizeIs(::testing::Ge(2u)));

      {
        auto conn = sql::Connection::open(db, sql::OpenMode::ReadWrite);
        damage.apply(conn, db);
      }
      fs::set_mtime_ms(db, 2000000000000);
      const std::string& unreadable = db;
      for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "second scan" : "third scan");
        const auto lines = scan_stores();
        ASSERT_THAT(lines, SizeIs(1u));
        EXPECT_THAT(lines[0], ::testing::StartsWith("[scanner] could not read " + unreadable + ": "));
        EXPECT_EQ(rows("SELECT key, file_path, file_mtime, title FROM sessions ORDER BY key"), indexed);
        EXPECT_EQ(last_summary.unreadable, 1u);
        EXPECT_EQ(last_summary.parsed, 0u);
      }
      std::filesystem::remove(db);
    }
  }
}

// What a hostile store puts where a table the listing reads belongs, or a column it
// computes on read: the store used to be read without end (a view over an endless row
// source never stops, and fills the disk with SQLite's temporary files) or into
// gigabytes of memory. Now it is reported with why, its indexed sessions are kept, and
// the other agent's store beside it is read in the same scan.
TEST_F(ScanStores, AStoreThatWouldNeverEndIsReportedAndTheScanGoesOn) {
  struct Hostile {
    const char* what;
    const char* sql;     // {0}: the table, {1}: its text column
    const char* reason;  // {0}: the table
  };
  const Hostile hostiles[] = {
      {"a view in the table's place", "ALTER TABLE {0} RENAME TO {0}_kept; CREATE VIEW {0} AS SELECT * FROM {0}_kept;",
       "\"{0}\" is a view, not a table"},
      {"an endless view",
       "ALTER TABLE {0} RENAME TO {0}_kept; CREATE VIEW {0} AS WITH RECURSIVE c(x) AS "
       "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT {0}_kept.* FROM {0}_kept, c;",
       "\"{0}\" is a view, not a table"},
      {"a view of huge values",
       "ALTER TABLE {0} RENAME TO {0}_kept; CREATE VIEW {0} AS SELECT *, printf('%.*c', 300000000, 'x') AS {1}_too "
       "FROM {0}_kept;",
       "\"{0}\" is a view, not a table"},
      {"a virtual table in the table's place", "DROP TABLE {0}; CREATE VIRTUAL TABLE {0} USING fts5({1});",
       "\"{0}\" is a virtual table, not a table"},
      {"a column computed on read",
       "ALTER TABLE {0} DROP COLUMN {1}; ALTER TABLE {0} ADD COLUMN {1} TEXT AS (printf('%.*c', 60000000, 'x')) "
       "VIRTUAL;",
       "\"{0}\".\"{1}\" is computed on read, not stored"},
  };
  for (size_t k = 0; k < std::size(kStores); ++k) {
    const StoreKind& kind = kStores[k];
    const StoreKind& other = kStores[(k + 1) % std::size(kStores)];
    for (const Hostile& hostile : hostiles) {
      SCOPED_TRACE(std::string(kind.agent) + ", " + hostile.what);
      const std::string db = scanned_store(kind);
      const std::string own = fmt::format("SELECT key, file_path, title FROM sessions WHERE key LIKE '{}:%' ORDER BY key",
                                          kind.agent);
      const auto indexed = rows(own);
      ASSERT_THAT(indexed, SizeIs(::testing::Ge(2u)));

      const std::string sql = fmt::format(fmt::runtime(hostile.sql), kind.table, kind.text_column);
      sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(sql);
      fs::set_mtime_ms(db, 2000000000000);
      const std::string other_db = make_store(other);
      adapters.push_back(other.adapter(other_db, {}));

      EXPECT_THAT(scan_stores(Parsing::Ahead),
                  ::testing::ElementsAre(fmt::format("[scanner] could not read {}: {}", db,
                                                     fmt::format(fmt::runtime(hostile.reason), kind.table,
                                                                 kind.text_column))));
      EXPECT_EQ(rows(own), indexed);
      EXPECT_EQ(last_summary.unreadable, 1u);
      EXPECT_THAT(rows(fmt::format("SELECT key FROM sessions WHERE key LIKE '{}:%'", other.agent)),
                  SizeIs(::testing::Ge(2u)));
      std::filesystem::remove(db);
      std::filesystem::remove(other_db);
    }
  }
}

// Virtual tables this SQLite cannot open, as other programs leave them beside the tables
// a store's reader reads: a tokenizer the writing program loads from its own library, a
// module it has (vector tables), FTS5 options of a newer SQLite. Each used to make the
// whole store unreadable; now every session is read. Hermes's store holds its own FTS
// layout, the tokenizer's table fed by a view.
TEST_F(ScanStores, AVirtualTableThisSqliteCannotOpenCostsNothing) {
  // A schema row rewritten as its program writes it, over the shadow tables it made.
  const auto rewritten = [](const char* table, const char* made, std::string_view from, std::string_view to) {
    const auto literal = [](std::string_view text) {
      std::string out = "'";
      for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    return fmt::format("{1} PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, {2}, {3}) "
                       "WHERE name = '{0}'; PRAGMA writable_schema = OFF;",
                       table, made, literal(from), literal(to));
  };
  const std::string planted =
      rewritten("notes_cjk", "CREATE VIRTUAL TABLE notes_cjk USING fts5(body, tokenize='unicode61');", "unicode61",
                "cjk_unicode61") +
      "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) VALUES "
      "('table', 'memory_vec', 'memory_vec', 0, 'CREATE VIRTUAL TABLE memory_vec USING vec0(embedding float[4])');"
      "PRAGMA writable_schema = OFF;" +
      rewritten("notes_trigram", "CREATE VIRTUAL TABLE notes_trigram USING fts5(body, tokenize='trigram');",
                "'trigram'", "'trigram remove_diacritics 1'") +
      rewritten("notes_deletable", "CREATE VIRTUAL TABLE notes_deletable USING fts5(body, content='');",
                "content=''", "content='', contentless_delete=1");
  const std::string hermes_fts =
      "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content=messages, content_rowid=id);"
      "INSERT INTO messages_fts (rowid, content) SELECT id, content FROM messages;"
      "CREATE VIRTUAL TABLE messages_fts_trigram USING fts5(content, content=messages, content_rowid=id, "
      "tokenize='trigram');"
      "CREATE VIEW messages_fts_cjk_src AS SELECT id, content FROM messages;" +
      rewritten("messages_fts_cjk",
                "CREATE VIRTUAL TABLE messages_fts_cjk USING fts5(content, content=messages_fts_cjk_src, "
                "content_rowid=id, tokenize='unicode61');",
                "unicode61", "cjk_unicode61");
  for (const StoreKind& kind : kStores) {
    SCOPED_TRACE(kind.agent);
    const std::string db = scanned_store(kind);
    const auto keys = rows("SELECT key, title FROM sessions ORDER BY key");
    ASSERT_THAT(keys, SizeIs(::testing::Ge(2u)));

    exec("DELETE FROM sessions");
    sql::Connection::open(db, sql::OpenMode::ReadWrite)
        .exec(planted + (kind.agent == std::string_view("hermes") ? hermes_fts : ""));
    EXPECT_THAT(scan_stores(Parsing::Ahead), ::testing::IsEmpty());
    EXPECT_EQ(last_summary.unreadable, 0u);
    EXPECT_EQ(rows("SELECT key, title FROM sessions ORDER BY key"), keys);
    std::filesystem::remove(db);
  }
}

// Schema rows as a newer SQLite than this one writes them, in a table the reader never
// reads: a view of 3.44's syntax, a trigger with a digit separator, a STRICT table of a
// type this SQLite lacks. Any one of them used to cost the whole store ("malformed
// database schema"); now each costs only itself, and the store is left as it was. Where
// such a row declares a table the reader reads, the store is named with why, and its
// indexed sessions are kept.
TEST_F(ScanStores, ASchemaRowThisSqliteCannotParseCostsOnlyItself) {
  const auto newer_rows = [](const StoreKind& kind) {
    return fmt::format(
        "CREATE TABLE lirn_strict (a TEXT); INSERT INTO lirn_strict VALUES ('x');"
        "PRAGMA writable_schema = ON;"
        "INSERT INTO sqlite_schema VALUES ('view', 'v_agg', 'v_agg', 0, "
        "'CREATE VIEW v_agg AS SELECT string_agg({1}, '','' ORDER BY rowid) FROM {0}');"
        "INSERT INTO sqlite_schema VALUES ('trigger', 't_count', '{0}', 0, "
        "'CREATE TRIGGER t_count AFTER INSERT ON {0} BEGIN SELECT 1_000; END');"
        "UPDATE sqlite_schema SET sql = 'CREATE TABLE lirn_strict (a UINT8) STRICT' WHERE name = 'lirn_strict';"
        "PRAGMA writable_schema = OFF;",
        kind.table, kind.text_column);
  };
  // The table's declaration with a column of a newer SQLite's syntax after its own.
  const auto newer_table = [](const StoreKind& kind) {
    return fmt::format(
        "PRAGMA writable_schema = ON;"
        "UPDATE sqlite_schema SET sql = substr(rtrim(sql, ' ' || char(9, 10, 13)), 1, "
        "length(rtrim(sql, ' ' || char(9, 10, 13))) - 1) || ', lirn_later DEFAULT (1_000))' WHERE name = '{}';"
        "PRAGMA writable_schema = OFF;",
        kind.table);
  };
  for (const StoreKind& kind : kStores) {
    SCOPED_TRACE(kind.agent);
    const std::string db = scanned_store(kind);
    const auto keys = rows("SELECT key, title FROM sessions ORDER BY key");
    ASSERT_THAT(keys, SizeIs(::testing::Ge(2u)));

    exec("DELETE FROM sessions");
    sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(newer_rows(kind));
    const std::string bytes = fs::read_file(db);
    EXPECT_THAT(scan_stores(Parsing::Ahead), ::testing::IsEmpty());
    EXPECT_EQ(last_summary.unreadable, 0u);
    EXPECT_EQ(rows("SELECT key, title FROM sessions ORDER BY key"), keys);
    EXPECT_EQ(fs::read_file(db), bytes);

    sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(newer_table(kind));
    fs::set_mtime_ms(db, 2000000000000);
    EXPECT_THAT(scan_stores(), ::testing::ElementsAre(fmt::format(
                                   "[scanner] could not read {}: \"{}\" is declared in a form this SQLite ({}) cannot "
                                   "read: unrecognized token: \"1_000\"",
                                   db, kind.table, sqlite3_libversion())));
    EXPECT_EQ(rows("SELECT key, title FROM sessions ORDER BY key"), keys);
    std::filesystem::remove(db);
  }
}

// A scan killed while it read a store from a copy (the store was locked, or could not be
// read in place) leaves the copy behind; the next sweep removes it, whichever reader of an
// agent's SQLite store made it. Here the store is no database, which is read from a copy
// at once.
TEST_F(ScanStores, TheCopyAKilledScanLeftGoesAtTheNextSweep) {
  fs::TempDir tmp("lirn-tmpdir-");
  const testing::EnvGuard tmpdir("TMPDIR", tmp.path());
  struct Reader {
    std::string name;
    std::string db;
    std::function<AdapterPtr()> make;
  };
  std::vector<Reader> readers;
  for (const StoreKind& kind : kStores) {
    readers.push_back({kind.agent, home / kind.db, [this, &kind] { return kind.adapter(home / kind.db, {}); }});
  }
  readers.push_back({"codex", home / ".codex/state_5.sqlite", [this] {
                       return std::make_unique<CodexAdapter>(home / ".codex/sessions", home / ".codex/archived",
                                                             home / ".codex/state_5.sqlite");
                     }});
  readers.push_back({"grok", home / ".grok/worktrees.db",
                     [this] { return std::make_unique<GrokAdapter>(home / ".grok/sessions", home / ".grok"); }});
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    std::filesystem::create_directories(std::filesystem::path(reader.db).parent_path());
    fs::write_file(reader.db, std::string(4096, 'x'));
    testing::HoldingChild killed([&reader, &tmp] {
      static AdapterPtr adapter;
      adapter = reader.make();
      adapter->begin_scan({});
      (void)adapter->list_session_files();
      return !std::filesystem::is_empty(tmp.path());
    });
    killed.kill();
    EXPECT_THAT(std::vector<std::filesystem::directory_entry>(std::filesystem::directory_iterator(tmp.path()), {}),
                SizeIs(1u));
    remove_dead_copies();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    std::filesystem::remove(reader.db);
  }
}

// Reading one session outside a scan (showing it, say) used to read every session's rows
// of its store; now it reads that session's own rows, a small part of the store.
TEST_F(ScanStores, ReadingOneSessionReadsItsOwnRows) {
  for (const StoreKind& kind : kStores) {
    if (kind.paged == nullptr) continue;
    SCOPED_TRACE(kind.agent);
    const std::string db = make_store(kind);
    sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(kind.paged);
    const auto held = static_cast<int64_t>(std::filesystem::file_size(db));
    const AdapterPtr adapter = kind.adapter(db, {});
    const SessionFileRef ref{"page-50", store_session_path(db, "page-50"), 0, 0, adapter->agent()};
    const testing::CountedReads reads;
    EXPECT_THAT(adapter->parse_transcript(ref).messages, ::testing::Not(::testing::IsEmpty()));
    EXPECT_GT(reads.bytes(), 0);
    EXPECT_LT(reads.bytes(), held / 8) << "of " << held;
    std::filesystem::remove(db);
  }
}

// Overwrites the leaf page of `name` (a table or an index of the store at `db`, its pages
// as dbstat lists them) that holds `needle`; gives what the page held, empty when no leaf
// page of it holds `needle`.
std::string damage_page(const std::string& db, const std::string& name, std::string_view needle) {
  int64_t page_size = 0;
  std::vector<int64_t> pages;
  {
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadOnly);
    auto size = conn.prepare("PRAGMA page_size");
    EXPECT_TRUE(size.step());
    page_size = size.int64(0);
    auto st = conn.prepare("SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno");
    st.bind(1, name);
    while (st.step()) pages.push_back(st.int64(0));
  }
  std::string bytes = fs::read_file(db);
  for (const int64_t page : pages) {
    const auto at = static_cast<size_t>((page - 1) * page_size);
    std::string held = bytes.substr(at, static_cast<size_t>(page_size));
    if (held.find(needle) == std::string::npos) continue;
    bytes.replace(at, held.size(), held.size(), 'x');
    fs::write_file(db, bytes);
    return held;
  }
  return "";
}

// The session ids of a listing's refs.
std::set<std::string> ids_of(const std::vector<SessionFileRef>& refs) {
  std::set<std::string> out;
  for (const SessionFileRef& ref : refs) out.insert(ref.native_id);
  return out;
}

// A listing of the store at `db` by a new adapter of `kind`, within a scan whose reads are
// counted: its refs, what it reports, and the thousands of SQLite steps it took. `then`
// runs in the same scan.
struct CountedListing {
  std::vector<SessionFileRef> refs;
  ListingReport report;
  int64_t kilosteps = 0;
};
CountedListing counted_listing(const StoreKind& kind, const std::string& db,
                               const std::function<void(const AgentAdapter&, const CountedListing&)>& then = {}) {
  CountedListing out;
  const AdapterPtr adapter = kind.adapter(db, {});
  adapter->begin_scan([&out] {
    ++out.kilosteps;
    return false;
  });
  out.refs = adapter->list_session_files(out.report);
  if (then) then(*adapter, out);
  adapter->end_scan();
  return out;
}

#define LIRN_BARE "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "

// One damaged page used to lose every session of a store, or to be read back session by
// session with a scan of a whole table for each: where the store's planner statistics
// call the index of the sessions' rows useless, each session's read scanned the damaged
// table and every session was named; where the page was one of the index or the table
// the sessions' ids are listed from, the store was lost though every row was intact;
// where the tables a session's own row is read from had no index (OpenClaw's
// windows and nodes), the reads took time quadratic in the sessions, past the budget of
// a store of thousands. Now a damaged page costs the sessions it held, each named, every
// other one is listed and read, and reading them takes time linear in the store.
TEST_F(ScanStores, ADamagedPageCostsOnlyTheSessionsOnIt) {
  struct Damage {
    const char* what;
    std::function<std::string(const StoreKind&)> before;  // run on the store before it is damaged
    std::function<const char*(const StoreKind&)> where;   // the table or index damaged; null: not this kind
    std::string_view needle;                              // what the damaged page holds
  };
  const auto agent = [](const StoreKind& kind) { return std::string_view(kind.agent); };
  // OpenClaw's windows with an index on their session, as the ids' index of the others.
  const auto id_indexes = [&](const StoreKind& kind) -> std::string {
    return agent(kind) == "openclaw" ? "CREATE INDEX windows_by_session ON session_windows(session_id);" : "";
  };
  const Damage damages[] = {
      {"a page of the sessions' rows", [](const StoreKind&) { return ""; },
       [](const StoreKind& kind) { return kind.table; }, kMark},
      {"that page, where the planner statistics call the rows' index useless",
       [](const StoreKind&) {
         return "ANALYZE; UPDATE sqlite_stat1 SET stat = '10000000 10000000 10000000' "
                "WHERE idx NOT LIKE 'sqlite_autoindex%';";
       },
       [](const StoreKind& kind) { return kind.table; }, kMark},
      {"a leaf of the index of the sessions' ids", id_indexes, [](const StoreKind& kind) { return kind.id_index; },
       "page-50"},
      {"a page of the table of the sessions' ids", id_indexes, [](const StoreKind& kind) { return kind.id_table; },
       "page-50"},
      {"a page of a sessions table without rowids",
       [&](const StoreKind& kind) -> std::string {
         if (agent(kind) == "hermes") {
           return "CREATE TABLE kept (id TEXT PRIMARY KEY, source TEXT, model TEXT, title TEXT, started_at REAL,"
                  " ended_at REAL, input_tokens INTEGER, output_tokens INTEGER, cache_read_tokens INTEGER,"
                  " cache_write_tokens INTEGER, reasoning_tokens INTEGER, parent_session_id TEXT) WITHOUT ROWID;"
                  "INSERT INTO kept SELECT * FROM sessions; DROP TABLE sessions; ALTER TABLE kept RENAME TO sessions;";
         }
         return "CREATE TABLE kept (id TEXT PRIMARY KEY, cwd TEXT, branch TEXT, summary TEXT, created_at, updated_at)"
                " WITHOUT ROWID; INSERT INTO kept SELECT * FROM sessions; DROP TABLE sessions;"
                "ALTER TABLE kept RENAME TO sessions;";
       },
       [&](const StoreKind& kind) -> const char* {
         return agent(kind) == "hermes" || agent(kind) == "copilot" ? "sessions" : nullptr;
       },
       "page-50"},
      {"a page of the sessions' rows, beside 1,000 sessions without any",
       [&](const StoreKind& kind) -> std::string {
         if (agent(kind) == "copilot" || agent(kind) == "hermes") {
           return LIRN_BARE "INSERT INTO sessions (id) SELECT 'bare-' || i FROM n;";
         }
         if (agent(kind) == "opencode") return LIRN_BARE "INSERT INTO session (id) SELECT 'bare-' || i FROM n;";
         if (agent(kind) == "antigravity") {
           return LIRN_BARE "INSERT INTO conversation_summaries (conversation_id, parent_conversation_id, nesting_depth) "
                            "SELECT 'bare-' || i, '', 0 FROM n;";
         }
         return LIRN_BARE "INSERT INTO session_windows (session_key, session_id) "
                          "SELECT 'agent:work:bare-' || i, 'bare-' || i FROM n;";
       },
       [](const StoreKind& kind) { return kind.table; }, kMark},
  };
  for (const Damage& damage : damages) {
    for (const StoreKind& kind : kStores) {
      const char* where = damage.where(kind);
      if (where == nullptr) continue;
      SCOPED_TRACE(std::string(kind.agent) + ", " + damage.what);
      const std::string db = make_store(kind);
      // Small pages, so that an index of a hundred ids has more than one leaf.
      sql::Connection::open(db, sql::OpenMode::ReadWrite)
          .exec(std::string(kind.paged) + damage.before(kind) + "PRAGMA page_size = 1024; VACUUM;");
      const CountedListing whole = counted_listing(kind, db);
      ASSERT_THAT(whole.report.unreadable(), ::testing::IsEmpty());
      const std::string held = damage_page(db, where, damage.needle);
      ASSERT_FALSE(held.empty()) << "no page of " << where << " holds " << damage.needle;

      const CountedListing damaged = counted_listing(kind, db, [&](const AgentAdapter& adapter, const CountedListing& l) {
        // The sessions kept are read in the same scan.
        for (const SessionFileRef& ref : l.refs) {
          if (!ref.native_id.starts_with("page-")) continue;
          EXPECT_THAT(adapter.parse_transcript(ref).messages, ::testing::Not(::testing::IsEmpty())) << ref.native_id;
          break;
        }
      });
      std::set<std::string> named;
      for (const auto& bad : damaged.report.unreadable()) {
        EXPECT_EQ(bad.error, "database disk image is malformed");
        if (!bad.path.starts_with(db + "#")) {
          ADD_FAILURE() << "the store was reported whole";
          continue;
        }
        named.insert(bad.path.substr(db.size() + 1));
      }
      // The sessions whose rows a search finds through the damaged page: those it held, and
      // of an index's page the one after them, which its parent page holds as their bound.
      std::set<std::string> ids = ids_of(whole.refs);
      ids.insert(named.begin(), named.end());
      std::set<std::string> on_page;
      for (const std::string& id : ids) {
        if (held.find(id) != std::string::npos) on_page.insert(id);
      }
      if (!on_page.empty()) {
        if (const auto after = ids.upper_bound(*on_page.rbegin()); after != ids.end()) on_page.insert(*after);
      }
      for (const std::string& id : named) EXPECT_TRUE(on_page.contains(id)) << id << " is not on the damaged page";
      std::set<std::string> rest = ids_of(whole.refs);
      for (const std::string& id : named) rest.erase(id);
      EXPECT_EQ(ids_of(damaged.refs), rest);
      EXPECT_LE(damaged.kilosteps, 3 * whole.kilosteps + 100) << whole.kilosteps << " thousand steps undamaged";
      std::filesystem::remove(db);
    }
  }
}
#undef LIRN_BARE

// A store error in the middle of one session's read (a damaged leaf of the index its
// rows are read through, a damaged page of the branch OpenClaw records as the one shown)
// used to end the read as if the session ended there: its transcript was indexed cut
// short, empty, or as another branch, without a word. Now that session's read fails
// with the store's reason, and the sessions around it are read.
TEST_F(ScanStores, AStoreErrorDuringASessionsReadFailsThatSession) {
  struct Cut {
    const char* what;
    std::function<const char*(const StoreKind&)> where;  // the table or index damaged; null: not this kind
    const char* before;                                   // run on the store before it is damaged
  };
  const Cut cuts[] = {
      {"a leaf of the index its rows are read through", [](const StoreKind& kind) { return kind.lookup_index; }, ""},
      {"a page of the branch it shows",
       [](const StoreKind& kind) -> const char* {
         return kind.agent == std::string_view("openclaw") ? "session_transcript_active_events" : nullptr;
       },
       "INSERT INTO session_transcript_active_events SELECT session_id, seq, seq FROM transcript_events "
       "WHERE session_id LIKE 'page-%';"},
  };
  for (const Cut& cut : cuts) {
    for (const StoreKind& kind : kStores) {
      const char* where = cut.where(kind);
      if (where == nullptr) continue;
      SCOPED_TRACE(std::string(kind.agent) + ", " + cut.what);
      const std::string db = make_store(kind);
      sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(std::string(kind.paged) + cut.before);
      std::map<std::string, size_t> whole;  // messages of each session, undamaged
      counted_listing(kind, db, [&](const AgentAdapter& adapter, const CountedListing& listing) {
        for (const SessionFileRef& ref : listing.refs) whole[ref.native_id] = adapter.parse_transcript(ref).messages.size();
      });
      const std::string held = damage_page(db, where, "page-50");
      ASSERT_FALSE(held.empty()) << "no page of " << where << " holds page-50";
      counted_listing(kind, db, [&](const AgentAdapter& adapter, const CountedListing& listing) {
        EXPECT_THAT(listing.report.unreadable(), ::testing::IsEmpty());
        bool other = false;
        for (const SessionFileRef& ref : listing.refs) {
          if (ref.native_id == "page-50") {
            try {
              const auto read = adapter.parse_transcript(ref);
              ADD_FAILURE() << "read " << read.messages.size() << " messages";
            } catch (const Error& e) {
              EXPECT_THAT(e.full(), ::testing::EndsWith("database disk image is malformed"));
            }
          } else if (!other && ref.native_id.starts_with("page-") && held.find(ref.native_id) == std::string::npos) {
            other = true;
            EXPECT_EQ(adapter.parse_transcript(ref).messages.size(), whole[ref.native_id]) << ref.native_id;
          }
        }
        EXPECT_TRUE(other);
      });
      std::filesystem::remove(db);
    }
  }
}

// What a real store may hold used to cost sessions: a value of the wrong type in an
// optional column made its row unreadable, and a value larger than 64 MiB (a long tool
// output, an attached file) the whole store. Now the first reads as absent and the second
// is read as any other value; every session is read again and stays indexed without a
// word. (Two agents show the large value: each takes seconds here.)
TEST_F(ScanStores, WhatARealStoreMayHoldCostsItsSessionsNothing) {
  struct Change {
    const char* what;
    std::function<std::optional<std::string>(const StoreKind&)> sql;
  };
  const Change changes[] = {
      {"a value of the wrong type in an optional column", [](const StoreKind& kind) { return kind.mistype; }},
      {"a value larger than 64 MiB",
       [](const StoreKind& kind) -> std::optional<std::string> {
         if (kind.agent != std::string_view("hermes") && kind.agent != std::string_view("opencode")) return {};
         return fmt::format("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
                            "UPDATE {0} SET {1} = printf('%.*c', 68000000, 'y') "
                            "WHERE rowid = (SELECT min(rowid) FROM {0})",
                            kind.table, kind.text_column);
       }},
  };
  for (const Change& change : changes) {
    for (const StoreKind& kind : kStores) {
      const auto sql = change.sql(kind);
      if (!sql) continue;
      SCOPED_TRACE(std::string(kind.agent) + ", " + change.what);
      const std::string db = scanned_store(kind);
      const auto keys = rows("SELECT key FROM sessions ORDER BY key");
      ASSERT_THAT(keys, ::testing::Contains(std::string(kind.agent) + ":" + kind.mistyped_id));
      sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(*sql);
      fs::set_mtime_ms(db, 2000000000000);
      EXPECT_THAT(scan_stores(), ::testing::IsEmpty());
      EXPECT_EQ(last_summary.unreadable, 0u);
      EXPECT_EQ(rows("SELECT key FROM sessions ORDER BY key"), keys);
      std::filesystem::remove(db);
    }
  }
}

// Thirty sessions of a store another program holds locked used to cost a busy wait and a
// copy each; now the scan waits once and reads one copy, which is gone afterwards.
TEST_F(ScanStores, ALockedStoreCostsOneBusyWait) {
  fs::TempDir tmp("lirn-tmpdir-");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  constexpr int kWaitMs = 1500;  // long beside the work, so a second wait cannot hide
  for (const StoreKind& kind : kStores) {
    SCOPED_TRACE(kind.agent);
    exec("DELETE FROM sessions");
    const std::string db = make_store(kind);
    sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(kind.add_sessions);
    adapters.clear();
    adapters.push_back(kind.adapter(db, {.busy_timeout_ms = kWaitMs}));
    const testing::StoreLock lock(db);
    const testing::Stopwatch watch;
    const auto lines = scan_stores(Parsing::Ahead);
    const int64_t took = watch.ms();
    EXPECT_THAT(lines, ::testing::IsEmpty());
    EXPECT_GE(last_summary.written, 30u);
    EXPECT_EQ(rows("SELECT count(*) FROM sessions WHERE key LIKE '%:lock-%'"), std::vector<std::string>{"30"});
    EXPECT_GE(took, kWaitMs * 9 / 10);
    EXPECT_LT(took, 2 * kWaitMs);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  if (old_tmp) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace lirn
