// bulk_load: the full-text write bound of an index build. Reads every session and
// message row of a built index into memory (not timed), then writes the same rows
// into a fresh index of the same schema and reports the time of that write alone.
//
//   bulk_load --from INDEX --db NEW [--mode bound|per-session|store]
//
// bound        plain inserts of all rows in one transaction (the bound)
// per-session  the same inserts, one transaction per session
// build-writes the index build's own write path without its parsing: its full-text
//              settings, every session through BatchScanWriter (one transaction, a
//              savepoint per session), then the final merge
// store        Store::write_session_guarded per session, each in its own
//              transaction, as an incremental scan writes
//
// Prints key=value lines: seconds, sessions, messages, text_bytes, db_bytes.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "lirn/scan/scan_writer.hpp"
#include "lirn/store/bulk_load.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/sqlite.hpp"

namespace bench {
namespace {

struct Session {
  lirn::SessionMeta meta;
  int64_t mtime = 0;
  std::vector<lirn::IndexUnit> units;
};

constexpr const char* kSessionColumns =
    "key, agent_id, native_id, title, project_path, project_name, git_branch, created_at, updated_at, "
    "message_count, tokens_used, model, source, archived, file_path, file_size, file_mtime, host";

// Every session with its units, in the order the build wrote them (row ids ascending).
std::vector<Session> read_rows(const std::string& path) {
  auto conn = lirn::sql::Connection::open(path, lirn::sql::OpenMode::ReadOnly);
  std::vector<Session> sessions;
  std::map<std::string, size_t> by_key;
  auto s = conn.prepare(std::string("SELECT ") + kSessionColumns + " FROM sessions");
  while (s.step()) {
    Session x;
    lirn::SessionMeta& m = x.meta;
    m.key = s.text(0);
    m.agent = lirn::AgentId::from_str(s.text(1)).value_or(lirn::AgentId::ClaudeCode);
    m.native_id = s.text(2);
    m.title = s.text(3);
    m.project_path = s.text(4);
    m.project_name = s.text(5);
    m.git_branch = s.opt_text(6);
    m.created_at = s.int64(7);
    m.updated_at = s.int64(8);
    m.message_count = s.int64(9);
    m.tokens_used = s.opt_int64(10);
    m.model = s.opt_text(11);
    m.source = s.opt_text(12);
    m.archived = s.int64(13) == 1;
    m.file_path = s.text(14);
    m.file_size = s.int64(15);
    x.mtime = s.int64(16);
    m.host = s.text(17);
    by_key[m.key] = sessions.size();
    sessions.push_back(std::move(x));
  }
  auto q = conn.prepare("SELECT session_key, sidechain_id, seq, role, ts, text FROM messages ORDER BY id");
  std::vector<size_t> first_row(sessions.size(), SIZE_MAX);
  size_t row = 0;
  while (q.step()) {
    const auto it = by_key.find(q.text(0));
    if (it == by_key.end()) continue;
    lirn::IndexUnit u;
    u.sidechain_id = q.opt_text(1);
    u.seq = q.int64(2);
    u.role = lirn::role_from_str(q.text(3)).value_or(lirn::Role::User);
    u.ts = q.opt_int64(4);
    u.text = q.text(5);
    sessions[it->second].units.push_back(std::move(u));
    first_row[it->second] = std::min(first_row[it->second], row++);
  }
  // Write sessions in the order the build did (first message row id), so both
  // builds grow the B-trees the same way.
  std::vector<size_t> order(sessions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first_row[a] < first_row[b]; });
  std::vector<Session> sorted;
  sorted.reserve(sessions.size());
  for (size_t i : order) sorted.push_back(std::move(sessions[i]));
  return sorted;
}

void insert_session(lirn::sql::Connection& conn, const Session& x) {
  const lirn::SessionMeta& m = x.meta;
  auto& s = conn.cached(
      "INSERT INTO sessions (key, agent_id, native_id, title, project_path, project_name, git_branch, "
      "created_at, updated_at, message_count, tokens_used, model, source, archived, file_path, file_size, "
      "file_mtime, unknown_lines, host) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,0,?18)");
  s.bind_all(m.key, m.agent.as_str(), m.native_id, m.title, m.project_path, m.project_name, m.git_branch,
             m.created_at, m.updated_at, m.message_count, m.tokens_used, m.model, m.source,
             static_cast<int64_t>(m.archived ? 1 : 0), m.file_path, m.file_size, x.mtime, m.host);
  s.run();
  auto& msg = conn.cached("INSERT INTO messages(session_key, sidechain_id, seq, role, ts, text) VALUES (?1,?2,?3,?4,?5,?6)");
  auto& fts = conn.cached("INSERT INTO messages_fts(rowid, text) VALUES (?1, ?2)");
  for (const lirn::IndexUnit& u : x.units) {
    msg.bind_all(m.key, u.sidechain_id, u.seq, lirn::as_str(u.role), u.ts, u.text);
    msg.run();
    msg.reset();
    fts.bind_all(conn.last_insert_rowid(), u.text);
    fts.run();
    fts.reset();
  }
}

int64_t file_bytes(const std::string& path) {
  struct stat st{};
  int64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    if (::stat((path + suffix).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string from = args.value("--from");
  const std::string db = args.value("--db");
  const std::string mode = args.value("--mode", "bound");
  args.finish();
  if (mode != "bound" && mode != "per-session" && mode != "store" && mode != "build-writes") {
    die("unknown mode " + mode);
  }

  const std::vector<Session> sessions = read_rows(from);
  size_t messages = 0, text_bytes = 0;
  for (const Session& x : sessions) {
    messages += x.units.size();
    for (const auto& u : x.units) text_bytes += u.text.size();
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());

  const double t0 = now_seconds();
  if (mode == "store") {
    auto store = lirn::Store::open(db);
    for (const Session& x : sessions) store->write_session_guarded(x.meta, x.mtime, x.units);
  } else if (mode == "build-writes") {
    auto store = lirn::Store::open(db);
    {
      auto conn = lirn::sql::Connection::open(db, lirn::sql::OpenMode::ReadWrite);
      lirn::begin_bulk_load(conn);
    }
    lirn::BatchScanWriter writer(store);
    for (const Session& x : sessions) writer.write_session(x.meta, x.mtime, x.units);
    writer.flush();
    auto conn = lirn::sql::Connection::open(db, lirn::sql::OpenMode::ReadWrite);
    lirn::finish_bulk_load(conn);
  } else {
    lirn::sql::Connection conn = lirn::open_conn(db);
    if (mode == "bound") {
      lirn::sql::Transaction tx(conn, lirn::sql::Begin::Deferred);
      for (const Session& x : sessions) insert_session(conn, x);
      tx.commit();
    } else {
      for (const Session& x : sessions) {
        lirn::sql::Transaction tx(conn, lirn::sql::Begin::Deferred);
        insert_session(conn, x);
        tx.commit();
      }
    }
    conn.close();  // the last close checkpoints the WAL into the main file, as a build does
  }
  const double seconds = now_seconds() - t0;
  std::cout << "seconds=" << seconds << "\nsessions=" << sessions.size() << "\nmessages=" << messages
            << "\ntext_bytes=" << text_bytes << "\ndb_bytes=" << file_bytes(db) << "\n";
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, bench::run); }
