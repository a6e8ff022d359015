#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/sqlite.hpp"

// Codex's thread table ("threads" in its "state_5.sqlite"): session metadata without
// parsing rollouts.
namespace lirn::codex {

struct ThreadRow {
  std::string id;
  std::string rollout_path;  // text only: never opened
  std::string cwd;
  std::string title;
  std::optional<std::string> name;
  std::optional<int64_t> tokens_used;
  int64_t archived = 0;  // archived when 1
  std::optional<std::string> git_branch;
  std::optional<std::string> model;
  std::optional<std::string> source;
  std::optional<int64_t> created_at_ms;
  std::optional<int64_t> updated_at_ms;

  friend bool operator==(const ThreadRow&, const ThreadRow&) = default;
};

// Every row of the thread table; a row whose required column is NULL or of another type
// is set aside, named by its text id, and the others are kept. Throws lirn::Error when
// the query fails.
StoreRows<ThreadRow> read_threads(sql::Connection& conn);

// The last component of a path written with "/" or "\" separators.
std::string_view last_path_component(std::string_view path);

// The metadata a thread row gives for the rollout file `ref`; a row without an id takes
// the file's own, so that such sessions do not share one key.
SessionMeta thread_meta(const ThreadRow& row, const SessionFileRef& ref);

// The thread table as one read of the state database found it.
struct ThreadTable {
  bool present = false;              // the database file is there
  std::optional<std::string> error;  // it is there but could not be opened or read
  std::vector<ThreadRow> rows;
  std::vector<UnreadableRow> unreadable;  // the rows set aside
  std::unordered_map<std::string, size_t> by_file;  // plain rollout file name -> row; a later row wins
};

// Reads the thread table of the state database at `db_path` through `stores`. Never
// throws: a missing file gives a table that is not present, any other failure one with
// its error.
ThreadTable load_thread_table(StoreHandles& stores, const std::string& db_path);

// Metadata by source path for the references whose file name (without ".zst") a row
// of `table` names.
std::map<std::string, SessionMeta> table_metas(const ThreadTable& table, const std::vector<SessionFileRef>& refs);

// The same, reading the state database at `db_path`. None when the database is
// missing or cannot be opened or read.
std::optional<std::map<std::string, SessionMeta>> thread_metas(const std::string& db_path,
                                                               const std::vector<SessionFileRef>& refs);

// The parsed metadata completed from the thread table: its title (unless empty or
// "Untitled"), key and native id, and the source, model and tokens the parse lacks.
SessionMeta merge_thread_meta(SessionMeta parsed, const SessionMeta& quick);

}  // namespace lirn::codex
