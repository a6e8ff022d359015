#pragma once

// Test support: the whole content of an index as text, so that two indexes built in
// different ways can be compared row for row, full-text entries included.

#include <ostream>
#include <string>
#include <vector>

#include "lirn/util/sqlite.hpp"

namespace lirn::store_test {

struct IndexDump {
  std::vector<std::string> sessions;  // every column, NULLs told apart
  std::vector<std::string> messages;  // by row id
  std::vector<std::string> fts;       // every indexed term occurrence, by row id
  bool operator==(const IndexDump&) const = default;

  friend void PrintTo(const IndexDump& dump, std::ostream* os) {
    for (const auto* part : {&dump.sessions, &dump.messages, &dump.fts}) {
      *os << "\n--";
      for (const auto& row : *part) *os << "\n" << row;
    }
  }
};

// The rows `query` gives, each as its columns' texts joined by "|".
inline std::vector<std::string> dump_rows(sql::Connection& conn, const std::string& query) {
  auto stmt = conn.prepare(query);
  std::vector<std::string> out;
  while (stmt.step()) {
    std::string row;
    for (int c = 0; c < stmt.column_count(); ++c) row += (c ? "|" : "") + stmt.text(c);
    out.push_back(row);
  }
  return out;
}

inline IndexDump dump_index(const std::string& path) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
  IndexDump dump;
  dump.sessions = dump_rows(
      conn,
      "SELECT key, agent_id, native_id, title, project_path, project_name, quote(git_branch), created_at, "
      "updated_at, message_count, quote(tokens_used), quote(model), quote(source), archived, file_path, file_size, "
      "file_mtime, unknown_lines, parent_key, host FROM sessions ORDER BY key");
  dump.messages = dump_rows(
      conn, "SELECT id, session_key, quote(sidechain_id), seq, role, quote(ts), text FROM messages ORDER BY id");
  // What the full-text index itself holds, read from its own structures rather than
  // from the content table.
  conn.exec("CREATE VIRTUAL TABLE temp.fts_terms USING fts5vocab(main, messages_fts, instance)");
  dump.fts = dump_rows(conn, "SELECT doc, term, offset FROM temp.fts_terms ORDER BY doc, offset, term");
  return dump;
}

// "ok" when the full-text index agrees with the rows of `messages`, else the error.
inline std::string fts_integrity(const std::string& path) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWrite);
  try {
    conn.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace lirn::store_test
