#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/sqlite.hpp"

// OpenCode's session tables: one summary row per root session, read from a store that
// may hold the "session" generation, the "session_v2" generation, or both.
namespace lirn::opencode {

struct OcRow {
  std::string id = {};  // as stored, which need not be UTF-8
  std::string directory = {};
  std::string title = {};
  int64_t time_created = 0;
  int64_t time_updated = 0;  // the recorded update when plausible, else the latest message time; 0 = none
  std::string model = {};  // JSON text; "" when unset
  int64_t token_total = 0;  // the input, output and reasoning figures that are counts
  bool archived = false;
  std::string version = {};
  int64_t content_len = 0;   // summed byte length of the session's stored messages
  bool v2_messages = false;  // messages live in "session_message", not "message"/"part"
  int64_t first_message_ms = 0;  // the earliest plausible message time; 0 = none

  friend bool operator==(const OcRow&, const OcRow&) = default;
};

using OcRows = StoreRows<OcRow>;

// The two store files OpenCode may keep in `dir`, existing or not.
std::vector<std::string> known_db_paths(const std::string& dir);

using fs::same_path;

// Appends `path` unless a same_path entry is already there.
void push_unique(std::vector<std::string>& list, const std::string& path);

// Whether `conn` has a table of that name; any failure counts as no.
bool has_table(sql::Connection& conn, const std::string& name);

// Every root session's row (a session in both tables comes from "session_v2"), each
// table read in one pass, or with `only` the row of that session, read from its own rows
// alone; a row without a text id is set aside, and another column of another type reads
// as absent. Throws "opencode database has no session table" when the store has neither
// session table, and on SQLite errors.
OcRows query_rows(sql::Connection& conn, const std::optional<std::string>& only = std::nullopt);

// The ids of the root sessions of both session tables, each once, in byte order; where a
// damaged page keeps them from being read, the ids every session's messages name.
std::vector<std::string> root_session_ids(sql::Connection& conn);

// The metadata of a row read from the store at `db_path`, for the session `ref`.
SessionMeta build_meta(const SessionFileRef& ref, const OcRow& row, const std::string& db_path,
                       int64_t message_count);

}  // namespace lirn::opencode
