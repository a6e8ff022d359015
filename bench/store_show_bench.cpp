// store_show_bench: reading one session of an agent's SQLite store outside a scan, as
// `lirn-cli show`, the gateway's detail route and the MCP session tool do, each time
// with a fresh adapter as a new process has. For OpenCode (sessions of ten messages of
// three parts each) and Copilot CLI (sessions of thirty turns), both with indexes on
// the session column as the agents keep them, it reads one session of a large store and
// of a store holding that session alone, run after run side by side, and prints the
// medians and their ratio: reading one session should not grow with the store.
//
//   store_show_bench [--sessions 2000] [--runs 15] [--dir DIR]
//
// With --dir the stores are made in DIR and kept; stores already made there for the
// same count are reused, so that runs after a change skip making them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.hpp"
#include "lirn/adapters/copilot/copilot.hpp"
#include "lirn/adapters/opencode/opencode.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace {

using namespace lirn;

// Rows 1..n of a recursive count, for the INSERTs below.
std::string count_to(int64_t n, const char* name = "n") {
  return "WITH RECURSIVE " + std::string(name) + "(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM " + name +
         " WHERE i < " + std::to_string(n) + ") ";
}

// The SQL of such an id for the number in `column`.
std::string id_sql(const char* prefix, const char* column) {
  return std::string("'") + prefix + "' || printf('%05d', " + column + ")";
}

// The number of the session read: the middle one of the large store.
int64_t middle(int64_t sessions) { return sessions / 2 + 1; }

// An id of the form the stores use: a prefix and the number in five digits.
std::string session_id(const char* prefix, int64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05lld", static_cast<long long>(number));
  return prefix + std::string(digits);
}

// An OpenCode store of `sessions` sessions (only the one read when `only` is set).
void make_opencode(const std::string& path, int64_t sessions, bool only) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  conn.exec(
      "PRAGMA journal_mode = WAL; BEGIN;"
      "CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT, title TEXT, version TEXT,"
      " model TEXT, tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER, time_created INTEGER,"
      " time_updated INTEGER, time_archived INTEGER);"
      "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER, data TEXT);"
      "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, data TEXT);"
      "CREATE INDEX message_session_idx ON message(session_id);"
      "CREATE INDEX part_session_idx ON part(session_id);"
      "CREATE INDEX part_message_idx ON part(message_id);");
  const std::string which = only ? "i = " + std::to_string(middle(sessions)) : "1";
  const std::string sid = id_sql("ses_", "i");
  conn.exec(count_to(sessions) + "INSERT INTO session SELECT " + sid +
            ", NULL, '/home/dev/app', 'Session ' || i, '1.4.2', NULL, 10, 20, 5, 1740000000000 + i * 1000,"
            " 1740000000000 + i * 1000 + 500, NULL FROM n WHERE " + which + ";");
  conn.exec(count_to(sessions) + ", m(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k < 9) " +
            "INSERT INTO message SELECT " + sid + " || '-' || k, " + sid +
            ", 1740000000000 + i * 1000 + k, json_object('role', CASE k % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
            " 'time', json_object('created', 1740000000000 + i * 1000 + k)) FROM n, m WHERE " + which + ";");
  conn.exec(count_to(sessions) +
            ", m(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k < 9), p(j) AS (SELECT 0 UNION ALL "
            "SELECT j + 1 FROM p WHERE j < 2) INSERT INTO part SELECT " + sid + " || '-' || k || '-' || j, " + sid +
            " || '-' || k, " + sid + ", json_object('type', 'text', 'text', 'part ' || j || ' of message ' || k || "
            "' ' || printf('%.*c', 1500, 'x')) FROM n, m, p WHERE " + which + " ORDER BY i, k, j;");
  conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
}

// A Copilot CLI store of `sessions` sessions (only the one read when `only` is set).
void make_copilot(const std::string& path, int64_t sessions, bool only) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  conn.exec(
      "PRAGMA journal_mode = WAL; BEGIN;"
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, cwd TEXT, branch TEXT, summary TEXT, created_at, updated_at);"
      "CREATE TABLE turns (id INTEGER PRIMARY KEY, session_id TEXT, turn_index INTEGER, user_message TEXT,"
      " assistant_response TEXT, timestamp);"
      "CREATE INDEX turns_session_idx ON turns(session_id, turn_index);");
  const std::string which = only ? "i = " + std::to_string(middle(sessions)) : "1";
  const std::string sid = id_sql("s-", "i");
  conn.exec(count_to(sessions) + "INSERT INTO sessions SELECT " + sid +
            ", '/home/dev/app', 'main', 'Session ' || i, '2025-03-01 10:00:00', '2025-03-01 11:00:00' FROM n WHERE " +
            which + ";");
  conn.exec(count_to(sessions) + ", t(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM t WHERE k < 29) " +
            "INSERT INTO turns (session_id, turn_index, user_message, assistant_response, timestamp) SELECT " + sid +
            ", k, 'question ' || k || ' ' || printf('%.*c', 500, 'q'), 'answer ' || k || ' ' || "
            "printf('%.*c', 1500, 'a'), '2025-03-01 10:00:00' FROM n, t WHERE " + which + " ORDER BY i, k;");
  conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
}

// Makes the store at `path` unless a file is there already.
void ensure(const std::string& path, const std::function<void(const std::string&)>& make) {
  if (fs::file_info(path)) return;
  const std::string partial = path + ".partial";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((partial + suffix).c_str());
  make(partial);
  if (std::rename(partial.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + partial);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads the session `id` of the store at `db` with a fresh adapter; gives its messages.
using ReadOne = std::function<size_t(const std::string& db, const std::string& id)>;

size_t read_opencode(const std::string& db, const std::string& id) {
  const OpencodeAdapter adapter(std::vector<std::string>{db});
  const SessionFileRef ref{id, store_session_path(db, id), 0, 0, AgentId::Opencode};
  return adapter.parse_transcript(ref).messages.size();
}

size_t read_copilot(const std::string& db, const std::string& id) {
  const CopilotAdapter adapter(db);
  const SessionFileRef ref{id, store_session_path(db, id), 0, 0, AgentId::Copilot};
  return adapter.parse_transcript(ref).messages.size();
}

// Reads one session of `large` and of `single` in turns; prints both medians and the
// ratio under `key`. Throws when either read gives other than `messages` messages.
void compare(const char* name, const char* key, int runs, const ReadOne& read, const std::string& large,
             const std::string& single, const std::string& id, size_t messages) {
  std::vector<double> big_ms, one_ms;
  for (int i = -1; i < runs; ++i) {  // the first round warms the page cache
    for (const auto& [db, out] : {std::pair{&large, &big_ms}, std::pair{&single, &one_ms}}) {
      const auto start = std::chrono::steady_clock::now();
      const size_t got = read(*db, id);
      const double ms = seconds_since(start) * 1000;
      if (got != messages) {
        throw std::runtime_error(std::string(name) + ": read " + std::to_string(got) + " messages, not " +
                                 std::to_string(messages));
      }
      if (i >= 0) out->push_back(ms);
    }
  }
  const double big = median(big_ms);
  const double one = median(one_ms);
  std::printf("%-44s %9.2f ms   (min %.2f, max %.2f)\n", name, big, *std::min_element(big_ms.begin(), big_ms.end()),
              *std::max_element(big_ms.begin(), big_ms.end()));
  std::printf("%-44s %9.2f ms   (min %.2f, max %.2f)\n", "  the same session alone in its store", one,
              *std::min_element(one_ms.begin(), one_ms.end()), *std::max_element(one_ms.begin(), one_ms.end()));
  std::printf("  large store / one session's store: %.2fx\n%s=%.3f\n", big / one, key, big / one);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t sessions = std::max<int64_t>(bench::option(argc, argv, "--sessions", 2000), 1);
  const int runs = static_cast<int>(bench::option(argc, argv, "--runs", 15));
  try {
    fs::TempDir temp("lirn-store-show-bench-");
    const char* kept = bench::text_option(argc, argv, "--dir");
    const std::string dir = kept ? kept : temp.path();
    fs::stdfs::create_directories(dir);
    const std::string n = std::to_string(sessions);
    const auto path = [&](const std::string& name) { return fs::join(dir, name); };
    const auto start = std::chrono::steady_clock::now();
    ensure(path("opencode-" + n + ".db"), [&](const std::string& p) { make_opencode(p, sessions, false); });
    ensure(path("opencode-one-" + n + ".db"), [&](const std::string& p) { make_opencode(p, sessions, true); });
    ensure(path("copilot-" + n + ".db"), [&](const std::string& p) { make_copilot(p, sessions, false); });
    ensure(path("copilot-one-" + n + ".db"), [&](const std::string& p) { make_copilot(p, sessions, true); });
    const auto size = fs::file_info(path("opencode-" + n + ".db"));
    const auto copilot_size = fs::file_info(path("copilot-" + n + ".db"));
    std::printf("stores: %lld sessions each, OpenCode %.1f MB, Copilot CLI %.1f MB, ready in %.1f s\n",
                static_cast<long long>(sessions), size ? static_cast<double>(size->size) / 1e6 : 0.0,
                copilot_size ? static_cast<double>(copilot_size->size) / 1e6 : 0.0, seconds_since(start));
    std::printf("median of %d runs after one warm-up, each with a fresh adapter\n\n", runs);
    compare("OpenCode: one session of the large store", "opencode_show_ratio", runs, read_opencode,
            path("opencode-" + n + ".db"), path("opencode-one-" + n + ".db"), session_id("ses_", middle(sessions)),
            10);
    compare("Copilot CLI: one session of the large store", "copilot_show_ratio", runs, read_copilot,
            path("copilot-" + n + ".db"), path("copilot-one-" + n + ".db"), session_id("s-", middle(sessions)), 60);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_show_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
