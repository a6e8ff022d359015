#pragma once

// Test helper: writes a Codex state database whose thread table holds the given rows.

#include <string>
#include <vector>

#include "lirn/util/sqlite.hpp"

namespace lirn::codex::testing {

// One row as SQL values (text quoted, NULL as NULL), in the table's column order.
struct RowSql {
  std::string id, rollout_path, cwd, title, name = "NULL", tokens_used = "NULL", archived = "0";
  std::string git_branch = "NULL", model = "NULL", source = "NULL", created_at_ms = "NULL", updated_at_ms = "NULL";
};

inline void write_threads_db(const std::string& path, const std::vector<RowSql>& rows) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  conn.exec(
      "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, name TEXT, tokens_used INTEGER, "
      "archived INTEGER, git_branch TEXT, model TEXT, source TEXT, created_at_ms INTEGER, updated_at_ms INTEGER, "
      "extra TEXT)");
  for (const auto& r : rows) {
    conn.exec("INSERT INTO threads VALUES (" + r.id + "," + r.rollout_path + "," + r.cwd + "," + r.title + "," +
              r.name + "," + r.tokens_used + "," + r.archived + "," + r.git_branch + "," + r.model + "," + r.source +
              "," + r.created_at_ms + "," + r.updated_at_ms + ", 'x')");
  }
  conn.close();
}

}  // namespace lirn::codex::testing
