/*
 * Builds the OpenCode adapter on top of StoreAdapter. It finds the SQLite store files, names the
 * tables and session columns the base class is given, and hands row queries, listing stamps,
 * metadata and session parsing to the opencode helpers. Discovery picks one data root:
 * XDG_DATA_HOME's opencode folder when it already holds a known store file, otherwise the agent
 * home's. Paths come in this order: OPENCODE_DB, then the root's known files, then the default
 * root's files that may exist. Every constructor goes through unique_absolute, so relative paths
 * are fixed against the working folder at construction.
 */
#include "lirn/adapters/opencode/opencode.hpp"

#include <memory>

#include <fmt/format.h>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"

namespace lirn {
namespace {

using opencode::known_db_paths;
using opencode::push_unique;
using opencode::same_path;

// A folder counts as an OpenCode data folder only when one of its known store paths is a regular
// file.
bool any_known_db(const std::string& dir) {
  for (const auto& p : known_db_paths(dir)) {
    if (fs::is_regular_file(p)) return true;
  }
  return false;
}

std::vector<std::string> discover_db_paths() {
  const std::string default_root =
      fs::absolute_path(fs::join(fs::join(fs::join(agent_home(), ".local"), "share"), "opencode"));
  std::string root = default_root;
  if (const auto xdg = fs::env_non_empty("XDG_DATA_HOME")) {
    const std::string candidate = fs::join(fs::absolute_normal_path(*xdg), "opencode");
    // An XDG folder with no store file leaves the default root in place.
    if (any_known_db(candidate)) root = candidate;
  }
  std::vector<std::string> paths;
  // ":memory:" names no file, so it adds no path.
  if (const auto env_db = fs::env_non_empty("OPENCODE_DB"); env_db && !same_path(*env_db, ":memory:")) {
    const std::string db = fs::absolute_normal_path(fs::join(root, *env_db));  // an absolute value stands alone
    if (fs::may_be_regular_file(db)) push_unique(paths, db);  // reading one that cannot be examined names why
  }
  // The root's known paths are added whether or not they exist. push_unique keeps an OPENCODE_DB
  // path equal to one of them in first place.
  for (const auto& p : known_db_paths(root)) push_unique(paths, p);
  // When XDG moved the root, the default root's files are added as well, but only those that may
  // exist.
  if (!same_path(root, default_root)) {
    for (const auto& p : known_db_paths(default_root)) {
      if (fs::may_be_regular_file(p)) push_unique(paths, p);
    }
  }
  return paths;
}

// Makes each path absolute and keeps only the first of equal ones, preserving order.
std::vector<std::string> unique_absolute(const std::vector<std::string>& paths) {
  std::vector<std::string> unique;
  for (const auto& p : paths) push_unique(unique, fs::absolute_path(p));
  return unique;
}

}  // namespace

OpencodeAdapter::OpencodeAdapter() : OpencodeAdapter(discover_db_paths()) {}

// Passes the five tables to the base class, together with the session-id column of each message
// table.
OpencodeAdapter::OpencodeAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options)
    : StoreAdapter(AgentId::Opencode, unique_absolute(db_paths), options,
                   {"session", "session_v2", "message", "part", "session_message"},
                   {{"message", "session_id"}, {"part", "session_id"}, {"session_message", "session_id"}}) {}

StoreRows<opencode::OcRow> OpencodeAdapter::query_rows(sql::Connection& conn, const Store&) const {
  return opencode::query_rows(conn);
}

StoreRows<opencode::OcRow> OpencodeAdapter::query_session_rows(sql::Connection& conn, const Store&,
                                                              const std::string& id) const {
  return opencode::query_rows(conn, id);
}

std::optional<std::vector<std::string>> OpencodeAdapter::query_session_ids(sql::Connection& conn,
                                                                          const Store&) const {
  return opencode::root_session_ids(conn);
}

// Session rows are keyed by "id" in both the older session table and the newer session_v2 table.
std::vector<KeyColumn> OpencodeAdapter::row_keys() const { return {{"session", "id"}, {"session_v2", "id"}}; }

std::optional<RowStamp> OpencodeAdapter::listed(const opencode::OcRow& row) const {
  // A row with content_len below 1 is not listed. Otherwise its update time and content length
  // form the stamp.
  if (row.content_len < 1) return std::nullopt;
  return RowStamp{row.time_updated, row.content_len};
}

SessionMeta OpencodeAdapter::row_meta(const SessionFileRef& ref, const opencode::OcRow& row,
                                      const Store& store) const {
  return opencode::build_meta(ref, row, store.path, 0);
}

StoreSession OpencodeAdapter::read_session(const SessionFileRef& ref, Images images) const {
  const Store* store = store_of(ref.path);
  if (!store) throw Error("opencode database is outside adapter roots");
  const std::string id = stored_id(ref, *store);
  // Looks the id up among the store's listed rows. A row passed over as unreadable reports its own
  // error instead of "not in db".
  const Listed listed = listed_row(*store, id, "cannot open opencode db");
  if (!listed.row) {
    if (const UnreadableRow* bad = listed.rows->find_unreadable(id)) throw Error(bad->error);
    throw Error(fmt::format("opencode session {} not in db", ref.native_id));
  }
  // Parsing runs inside the lease on the store's connection, with the store's extra value.
  opencode::ParsedOc parsed = listed.lease.read([&](sql::Connection& conn) {
    return opencode::parse(conn, store->path, store->extra, ref, *listed.row, images);
  });
  StoreSession out;
  out.meta = std::move(parsed.meta);
  out.messages = std::move(parsed.messages);
  // Records the parser skipped are reported as unknown lines.
  out.unknown_lines = parsed.skipped;
  return out;
}

AdapterPtr OpencodeAdapter::with_custom_root(const std::string& root) const {
  // A file root becomes the only store. For a folder, an "opencode" subfolder that exists or holds
  // a store file is used, so "mirror" and "mirror/opencode" name the same stores. Any other folder
  // is taken as the data folder itself.
  if (fs::is_regular_file(root)) return std::make_unique<OpencodeAdapter>(std::vector<std::string>{root}, options());
  const std::string candidate = fs::join(root, "opencode");
  const bool use_candidate = fs::is_directory(candidate) || any_known_db(candidate);
  return std::make_unique<OpencodeAdapter>(known_db_paths(use_candidate ? candidate : root), options());
}

bool OpencodeAdapter::supports_individual_root_removal() const { return true; }

std::optional<AdapterPtr> OpencodeAdapter::excluding_data_roots(const std::vector<std::string>& roots) const {
  // The adapter is returned even when removing the roots leaves no store.
  return std::make_unique<OpencodeAdapter>(paths_without(roots), options());
}

}  // namespace lirn
