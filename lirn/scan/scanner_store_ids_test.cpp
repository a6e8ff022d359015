// Sessions of agents' SQLite stores are told apart by their ids as stored, byte for byte,
// in the scan and in the read of one session by its key alike, whatever the store's
// column types and collations, and an id that is not UTF-8 keeps its rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lirn/adapters/antigravity/antigravity.hpp"
#include "lirn/adapters/copilot/copilot.hpp"
#include "lirn/adapters/hermes/hermes.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/opencode/opencode.hpp"
#include "lirn/scan/scan_test_support.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// One agent's store: its tables ({0}: the type of the column holding a session's own
// id, {1}: that of the columns naming the session a row belongs to), one session of it
// ({0}: its id, an SQL expression; {1} and {2}: the texts of its two messages), and the
// adapter that reads it.
struct IdStore {
  // Prefix of every index key of this store's sessions: a session is expected under
  // "<agent>:<native id>", so both OpenCode layouts share the prefix "opencode".
  const char* agent;
  const char* db;  // inside the test's folder
  // Format string for the schema: {0} is put wherever a session's own id column is declared, {1}
  // wherever a row names its session; the Antigravity store has one table and no {1}, so its
  // case's ref_type goes unused.
  const char* tables;
  // Format string for one session: the id expression {0} is repeated in every table that refers to
  // the session, so a cast id is stored identically in each row.
  const char* session;
  // Builds the adapter from the store's full path; the scan and the later read by key both go
  // through this one adapter.
  std::function<AdapterPtr(const std::string& db)> adapter;
};

// Six stores, two of them OpenCode (the `session` and the `session_v2` layout); `{{` in the
// OpenCode session text is fmt's escape for a literal brace in the JSON.
const IdStore kStores[] = {
    {"hermes", "hermes/state.db",
     "CREATE TABLE sessions (id {0}, source TEXT, model TEXT, title TEXT, started_at REAL, ended_at REAL,"
     " input_tokens INTEGER, output_tokens INTEGER, parent_session_id TEXT);"
     "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id {1}, role TEXT, content TEXT, tool_call_id TEXT,"
     " tool_calls TEXT, tool_name TEXT, timestamp REAL);"
     "CREATE INDEX messages_by_session ON messages(session_id);",
     "INSERT INTO sessions (id, source, title, started_at) VALUES ({0}, 'cli', 'T', 1740823200);"
     "INSERT INTO messages (session_id, role, content, timestamp) VALUES ({0}, 'user', '{1}', 1740823201),"
     " ({0}, 'assistant', '{2}', 1740823202);",
     [](const std::string& db) { return std::make_unique<HermesAdapter>(std::vector<std::string>{db}); }},
    {"copilot", "copilot/session-store.db",
     "CREATE TABLE sessions (id {0}, cwd TEXT, branch TEXT, summary TEXT, created_at, updated_at);"
     "CREATE TABLE turns (id INTEGER PRIMARY KEY, session_id {1}, turn_index INTEGER, user_message TEXT,"
     " assistant_response TEXT, timestamp);"
     "CREATE INDEX turns_by_session ON turns(session_id);",
     "INSERT INTO sessions VALUES ({0}, '/w', NULL, 'T', '2025-03-01 10:00:00', '2025-03-01 10:00:00');"
     "INSERT INTO turns (session_id, turn_index, user_message, assistant_response, timestamp)"
     " VALUES ({0}, 0, '{1}', '{2}', '2025-03-01 10:00:00');",
     [](const std::string& db) { return std::make_unique<CopilotAdapter>(db); }},
    {"opencode", "opencode/opencode.db",
     "CREATE TABLE session (id {0}, parent_id TEXT, directory TEXT, title TEXT, version TEXT, model TEXT,"
     " tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER, time_created INTEGER,"
     " time_updated INTEGER, time_archived INTEGER);"
     "CREATE TABLE message (id TEXT PRIMARY KEY, session_id {1}, time_created INTEGER, data TEXT);"
     "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id {1}, data TEXT);"
     "CREATE INDEX message_by_session ON message(session_id); CREATE INDEX part_by_session ON part(session_id);",
     "INSERT INTO session (id, title, time_created, time_updated) VALUES ({0}, 'T', 1740823200000, 1740823200000);"
     "INSERT INTO message VALUES ('m-{1}', {0}, 1, '{{\"role\":\"user\"}}'),"
     " ('m-{2}', {0}, 2, '{{\"role\":\"assistant\"}}');"
     "INSERT INTO part VALUES ('p-{1}', 'm-{1}', {0}, json_object('type', 'text', 'text', '{1}')),"
     " ('p-{2}', 'm-{2}', {0}, json_object('type', 'text', 'text', '{2}'));",
     [](const std::string& db) { return std::make_unique<OpencodeAdapter>(std::vector<std::string>{db}); }},
    {"opencode", "opencode-next/opencode.db",
     "CREATE TABLE session_v2 (id {0}, parent_id TEXT, directory TEXT, title TEXT, version TEXT, model TEXT,"
     " tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER, time_created INTEGER,"
     " time_updated INTEGER, time_archived INTEGER);"
     "CREATE TABLE session_message (session_id {1}, seq INTEGER NOT NULL, type TEXT, data TEXT);"
     "CREATE INDEX message_by_session ON session_message(session_id);",
     "INSERT INTO session_v2 (id, title, time_created, time_updated) VALUES ({0}, 'T', 1740823200000,"
     " 1740823200000);"
     "INSERT INTO session_message VALUES ({0}, 0, 'user', json_object('text', '{1}')),"
     " ({0}, 1, 'assistant', json_object('content', json_array(json_object('type', 'text', 'text', '{2}'))));",
     [](const std::string& db) { return std::make_unique<OpencodeAdapter>(std::vector<std::string>{db}); }},
    {"openclaw", "openclaw/agents/work/agent/openclaw-agent.sqlite",
     "CREATE TABLE session_windows (session_key TEXT, session_id {0}, spawned_by TEXT, created_at INTEGER,"
     " updated_at INTEGER, transcript_updated_at INTEGER, started_at INTEGER, model TEXT, channel TEXT,"
     " display_name TEXT);"
     "CREATE TABLE session_nodes (session_key TEXT, label TEXT, display_name TEXT, entry_json TEXT);"
     "CREATE TABLE transcript_events (session_id {1}, seq INTEGER, event_json TEXT, created_at INTEGER);"
     "CREATE TABLE session_transcript_active_events (session_id {1}, event_seq INTEGER, active_position INTEGER);"
     "CREATE INDEX events_by_session ON transcript_events(session_id);"
     "CREATE INDEX active_by_session ON session_transcript_active_events(session_id);",
     "INSERT INTO session_windows (session_key, session_id, created_at, updated_at)"
     " VALUES ('agent:work:' || {0}, {0}, 1740823200000, 1740823200000);"
     "INSERT INTO transcript_events (session_id, seq, event_json) VALUES"
     " ({0}, 1, json_object('type', 'message', 'id', 'a', 'message', json_object('role', 'user', 'content', '{1}'))),"
     " ({0}, 2, json_object('type', 'message', 'id', 'b', 'parentId', 'a',"
     "   'message', json_object('role', 'assistant', 'content', '{2}')));"
     "INSERT INTO session_transcript_active_events VALUES ({0}, 1, 0), ({0}, 2, 1);",
     [](const std::string& db) {
       // OpenClaw's adapter takes the agents folder, three levels up: from
       // ".../openclaw/agents/work/agent/openclaw-agent.sqlite" the parents are "agent", "work",
       // then "agents".
       return std::make_unique<OpenclawAdapter>(std::filesystem::path(db).parent_path().parent_path().parent_path());
     }},
    {"antigravity", "antigravity/conversation_summaries.db",
     "CREATE TABLE conversation_summaries (conversation_id {0}, title TEXT, preview TEXT, step_count INTEGER,"
     " last_modified_time, workspace_uris TEXT, parent_conversation_id TEXT, nesting_depth INTEGER);",
     "INSERT INTO conversation_summaries VALUES ({0}, 'T', '{1} {2}', 2, '2025-03-01 10:00:00', '[]', '', 0);",
     [](const std::string& db) { return std::make_unique<AntigravityAdapter>(db); }},
};

// One session of a case: its id as an SQL expression, the native id its key ends in
// (empty: not indexed), and the word its two messages start with.
struct Session {
  const char* id;
  // Empty marks a session the scan is expected to leave out; the test then checks neither its key
  // nor its transcript.
  std::string_view native;
  // Its messages are "<word> one" and "<word> two"; other sessions' transcripts must not contain
  // the word at all.
  const char* word;
};

// Stores whose ids only their bytes tell apart, and the sessions each gives.
struct Case {
  const char* what;
  const char* id_type;   // of the column holding a session's own id
  const char* ref_type;  // of the columns naming the session a row belongs to
  // Sessions are inserted in this order, each with its own id expression.
  std::vector<Session> sessions;
  // When set, the scan's standard error must be exactly one line containing this text; when null
  // it must be empty.
  const char* reported;  // what the scan says of a session it leaves out; null when none
};

// Each case is run against every store. In the last case the key the cast id would get is the
// literal id of the second session, so only the literal one is indexed and the other is reported.
const Case kCases[] = {
    {"ids that differ in case, compared without", "TEXT COLLATE NOCASE", "TEXT COLLATE NOCASE",
     {{"'Case'", "Case", "upper"}, {"'case'", "case", "lower"}}, nullptr},
    {"an id kept as a number by a numeric column", "TEXT", "INTEGER", {{"'42'", "42", "numeric"}}, nullptr},
    {"ids that are not UTF-8", "TEXT", "TEXT",
     {{"CAST(x'6878FF' AS TEXT)", "hx\\xff", "first"}, {"CAST(x'6878FE' AS TEXT)", "hx\\xfe", "second"}}, nullptr},
    {"an id holding a hash", "TEXT", "TEXT", {{"'a#b'", "a#b", "hashed"}}, nullptr},
    {"an id that is not UTF-8 and whose key is another's id", "TEXT", "TEXT",
     {{"CAST(x'6878FF' AS TEXT)", "", "hidden"}, {"'hx\\xff'", "hx\\xff", "literal"}},
     "its id is not UTF-8, and the key it would have is another session's"},
};

// Relies on the base fixture for the index (`store`, `rows`, `texts_of`, `exec`), the adapter list
// and the test folder `dir`.
class ScanStoreIds : public scan_test::ScanFixture {
 protected:
  // Scans with `adapters`; gives the scan's standard-error lines.
  std::vector<std::string> scan_stores() {
    ::testing::internal::CaptureStderr();
    // A fresh recorder per call, so the events of one run do not carry into the next.
    events = scan_test::RecordingEvents();
    last_summary = run_scan(adapters, store, events, ScanMode::Incremental);
    // Capture starts before the scan and ends here, so only the scan's own standard-error output
    // is split into lines.
    return lines(::testing::internal::GetCapturedStderr());
  }
  // Every text of the session's transcript, read by its key as `lirn-cli show` reads it.
  std::string shown(const AgentAdapter& adapter, const std::string& key) {
    const auto meta = store->get_session(key);
    // A marker holding neither session's words, so a missing row fails the substring checks
    // instead of ending the test.
    if (!meta) return "(not indexed)";
    std::string out;
    // The ref is built from the indexed metadata, so this read uses what the scan stored for the
    // key, not the scan's own listing.
    for (const auto& m : adapter.parse_transcript(SessionFileRef::from_meta(*meta)).messages) out += m.text + "\n";
    return out;
  }
};

TEST_F(ScanStoreIds, EachSessionKeepsItsOwnRowsUnderAKeyThatReadsIt) {
  // Six stores by five cases: thirty runs, each with a fresh store and an emptied index.
  for (const IdStore& kind : kStores) {
    for (const Case& c : kCases) {
      // The db path is in the trace because two stores share the agent name "opencode".
      SCOPED_TRACE(fmt::format("{} ({}): {}", kind.agent, kind.db, c.what));
      // Empties the index so the expected keys below are the only rows a run can leave.
      exec("DELETE FROM sessions");
      // Every run writes a new store at this path; the home folder is removed at the end of the
      // run.
      const std::string db = fs::join(dir / "home", kind.db);
      std::filesystem::create_directories(std::filesystem::path(db).parent_path());
      {
        // The connection lives only in this block, so the writer is out of scope before the scan
        // opens the store.
        auto conn = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
        // For example hermes with the first case declares both `sessions.id` and
        // `messages.session_id` as "TEXT COLLATE NOCASE".
        conn.exec(fmt::format(fmt::runtime(kind.tables), c.id_type, c.ref_type));
        for (const Session& s : c.sessions) {
          // With word "upper" the session's messages are "upper one" and "upper two".
          conn.exec(fmt::format(fmt::runtime(kind.session), s.id, fmt::format("{} one", s.word),
                                fmt::format("{} two", s.word)));
        }
      }
      adapters.clear();
      // Only this store's adapter, so the scan reads nothing else.
      adapters.push_back(kind.adapter(db));
      const auto lines = scan_stores();
      std::vector<std::string> keys;
      for (const Session& s : c.sessions) {
        // For hermes and the first case this gives "hermes:Case" and "hermes:case"; the last case
        // gives one key, as its cast-id session has no native id.
        if (!s.native.empty()) keys.push_back(fmt::format("{}:{}", kind.agent, s.native));
      }
      // Sorted so the list can be compared in order with the index's rows read by ORDER BY key.
      std::sort(keys.begin(), keys.end());
      EXPECT_THAT(rows("SELECT key FROM sessions ORDER BY key"), ElementsAreArray(keys));
      if (c.reported) {
        EXPECT_THAT(lines, ::testing::ElementsAre(HasSubstr(c.reported)));
      } else {
        EXPECT_THAT(lines, ::testing::IsEmpty());
      }
      // Each indexed session is checked twice: the texts the index holds for its key, and a fresh
      // read by that key.
      for (const Session& s : c.sessions) {
        if (s.native.empty()) continue;
        const std::string key = fmt::format("{}:{}", kind.agent, s.native);
        SCOPED_TRACE(key);
        std::string indexed;
        for (const auto& text : texts_of(key)) indexed += text + "\n";
        const std::string read = shown(*adapters.front(), key);
        // Both readings must hold the session's own two messages and none of another session's
        // words.
        for (const std::string& text : {indexed, read}) {
          EXPECT_THAT(text, HasSubstr(fmt::format("{} one", s.word)));
          EXPECT_THAT(text, HasSubstr(fmt::format("{} two", s.word)));
          for (const Session& other : c.sessions) {
            // Compared by address to skip the session itself.
            if (&other != &s) {
              // In the last case this requires that "literal"'s rows never include "hidden"'s,
              // though its key is the other session's would-be key.
              EXPECT_THAT(text, Not(HasSubstr(other.word)));
            }
          }
        }
      }
      // Removes the store so the next run builds its schema with the next case's column types.
      std::filesystem::remove_all(dir / "home");
    }
  }
}

}  // namespace
}  // namespace lirn
