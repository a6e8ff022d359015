// bare_query: the search statement alone, in a process that does nothing else: open
// the index read-only, run the full-text statement of a query whose words all have
// three or more characters, read every row.
//
//   bare_query --db INDEX --query "WORDS" [--limit 80] [--form store|plain]
//
// store  the hits the store returns, in one statement that FTS5 ranks (session columns
//        joined, ORDER BY rank); the store itself ranks in a pass of its own
//        (lirn/store/rank.hpp) and is measured against this
// plain  the plain form: hit columns only, ORDER BY bm25(messages_fts)
//
// Prints "rows=N" and "sessions=K", then one line per distinct session key.

#include <sqlite3.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "lirn/store/query_util.hpp"

namespace bench {
namespace {

// Each word quoted as a phrase (inner quotes doubled), joined by " AND ". Words are
// split at ASCII white space: the benchmark's queries hold no other kind.
std::string match_expression(const std::string& query) {
  std::string expr, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!expr.empty()) expr += " AND ";
    expr += '"';
    for (char c : word) {
      if (c == '"') expr += '"';
      expr += c;
    }
    expr += '"';
    word.clear();
  };
  for (char c : query) {
    if (c == ' ' || c == '\t' || c == '\n') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return expr;
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string db = args.value("--db");
  const std::string query = args.value("--query");
  const int limit = std::stoi(args.value("--limit", "80"));
  const std::string form = args.value("--form", "store");
  args.finish();
  if (form != "store" && form != "plain") die("unknown form " + form);

  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    die(std::string("cannot open ") + db + ": " + sqlite3_errmsg(conn));
  }
  sqlite3_busy_timeout(conn, 3000);
  const std::string sql =
      form == "plain"
          ? "SELECT m.session_key, m.seq, m.sidechain_id, m.role, m.ts,\n"
            "                        snippet(messages_fts, 0, ?, ?, '\xE2\x80\xA6', 16)\n"
            "                 FROM messages_fts\n"
            "                 JOIN messages m ON m.id = messages_fts.rowid\n"
            "                 JOIN sessions s ON s.key = m.session_key\n"
            "                 WHERE messages_fts MATCH ?\n"
            "                 ORDER BY bm25(messages_fts) LIMIT ?"
          : "SELECT " + lirn::query::kSessionColumns +
                ",\n"
                "       m.seq, m.sidechain_id, m.role, m.ts,\n"
                "       snippet(messages_fts, 0, ?, ?, '\xE2\x80\xA6', 16)\n"
                "FROM messages_fts\n"
                "JOIN messages m ON m.id = messages_fts.rowid\n"
                "JOIN sessions s ON s.key = m.session_key\n"
                "LEFT JOIN user_data u ON u.session_key = s.key\n"
                "WHERE messages_fts MATCH ? AND rank MATCH 'bm25()'\n"
                "ORDER BY rank LIMIT ?";
  const int text_column = form == "plain" ? 5 : 23;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(conn));
  const std::string expr = match_expression(query);
  sqlite3_bind_text(stmt, 1, "\xEE\x80\x80", -1, SQLITE_STATIC);  // U+E000
  sqlite3_bind_text(stmt, 2, "\xEE\x80\x81", -1, SQLITE_STATIC);  // U+E001
  sqlite3_bind_text(stmt, 3, expr.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 4, limit);
  size_t rows = 0;
  std::set<std::string> keys;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++rows;
    keys.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));  // the key comes first in both
    for (int c = 1; c <= text_column; ++c) (void)sqlite3_column_value(stmt, c);
  }
  if (rc != SQLITE_DONE) die(sqlite3_errmsg(conn));
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  std::cout << "rows=" << rows << "\nsessions=" << keys.size() << "\n";
  for (const auto& k : keys) std::cout << k << "\n";
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, bench::run); }
