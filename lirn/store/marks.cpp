/*
 * Reads and writes the per-session marks, the hidden-session list, the index id, the remote-host
 * table and the location settings kept in the index database. Each public method runs its SQL
 * through with_reader or with_writer on a cached statement and resets it through a ResetGuard.
 * Listing methods skip rows whose columns do not have the expected type, and the few methods that
 * must not fail turn any exception into an empty or absent result. location_overrides builds on
 * the listing methods, and own_index_id builds on index_id.
 */
#include "lirn/model/host_name.hpp"
#include "lirn/store/index_id.hpp"
#include "lirn/store/schema.hpp"
#include "lirn/store/store.hpp"
#include "lirn/store/writes.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/text.hpp"

namespace lirn {

using civil::now_ms;

// A mark passed as nullopt is left as stored, or stored as 0 on a new row. For example, (true,
// nullopt) on a new key gives favorite 1 and pinned 0, and a later (nullopt, true) gives 1 and 1.
void Store::set_user_data(const std::string& key, std::optional<bool> favorite, std::optional<bool> pinned) {
  with_writer([&](sql::Connection& conn) {
    auto& stmt = conn.cached(
        "INSERT INTO user_data(session_key, favorite, pinned, updated_at)\n"
        "             VALUES (?1, COALESCE(?2, 0), COALESCE(?3, 0), ?4)\n"
        "             ON CONFLICT(session_key) DO UPDATE SET\n"
        "               favorite = COALESCE(?2, user_data.favorite),\n"
        "               pinned   = COALESCE(?3, user_data.pinned),\n"
        "               updated_at = excluded.updated_at");
    sql::ResetGuard reset(stmt);
    stmt.bind_all(key, favorite, pinned, now_ms()).run();
  });
}

std::vector<std::pair<std::string, int64_t>> Store::list_hidden_session_keys() {
  return with_reader([&](sql::Connection& conn) {
    std::vector<std::pair<std::string, int64_t>> out;
    // A NULL deleted_at is reported as 0. SQLite sorts NULL lowest, so such rows come last under
    // DESC, and key breaks ties.
    auto& stmt = conn.cached(
        "SELECT key, COALESCE(deleted_at, 0) FROM tombstones\n"
        "             WHERE key IS NOT NULL AND key != '' ORDER BY deleted_at DESC, key");
    sql::ResetGuard reset(stmt);
    while (stmt.step()) out.emplace_back(stmt.strict_text(0), stmt.strict_int64(1));
    return out;
  });
}

// Any failure, a missing row, a non-text value or an id that usable_index_id rejects all give
// nullopt, so callers cannot tell these cases apart.
std::optional<std::string> Store::index_id() {
  try {
    return with_reader([&](sql::Connection& conn) -> std::optional<std::string> {
      auto& stmt = conn.cached("SELECT value FROM schema_meta WHERE key = 'index_id'");
      sql::ResetGuard reset(stmt);
      if (!stmt.step()) return std::nullopt;
      if (stmt.column_type(0) != SQLITE_TEXT) return std::nullopt;
      std::string id = stmt.text(0);
      if (!usable_index_id(id)) return std::nullopt;
      return id;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The id is read back through index_id after ensure_index_id, so the returned id passes the same
// usability check as one that was already stored.
std::string Store::own_index_id() {
  if (auto id = index_id()) return *std::move(id);
  // A read-only store cannot create the id, so it fails here instead of inside with_writer.
  if (read_only_) throw Error("the index keeps no id, and it is open read-only");
  with_writer([&](sql::Connection& conn) { store_detail::ensure_index_id(conn); });
  if (auto id = index_id()) return *std::move(id);
  throw Error("the index keeps no id, and none could be made");
}

void Store::add_remote_host(const std::string& name) {
  // The name is checked before any write, so a rejected name leaves the table untouched.
  if (!valid_host_name(name)) throw Error("invalid host name: " + text::debug_quote(name));
  with_writer([&](sql::Connection& conn) {
    // OR IGNORE makes a second add of a known name a no-op that keeps its added_at and its enabled
    // flag.
    auto& stmt = conn.cached("INSERT OR IGNORE INTO remote_hosts(name, enabled, added_at) VALUES (?1, 1, ?2)");
    sql::ResetGuard reset(stmt);
    stmt.bind_all(name, now_ms()).run();
  });
}

void Store::remove_remote_host(const std::string& name) {
  with_writer([&](sql::Connection& conn) {
    // An unknown name deletes nothing and raises no error.
    auto& stmt = conn.cached("DELETE FROM remote_hosts WHERE name = ?1");
    sql::ResetGuard reset(stmt);
    stmt.bind(1, name).run();
  });
}

void Store::set_remote_host_enabled(const std::string& name, bool enabled) {
  with_writer([&](sql::Connection& conn) {
    auto& stmt = conn.cached("UPDATE remote_hosts SET enabled = ?2 WHERE name = ?1");
    sql::ResetGuard reset(stmt);
    stmt.bind_all(name, enabled).run();
  });
}

void Store::record_remote_sync(const std::string& name, const std::optional<std::string>& error) {
  with_writer([&](sql::Connection& conn) {
    // A failure records only the error and leaves last_sync_at at the last successful sync. A
    // success sets the time and clears the error.
    if (error) {
      auto& stmt = conn.cached("UPDATE remote_hosts SET last_sync_error = ?2 WHERE name = ?1");
      sql::ResetGuard reset(stmt);
      stmt.bind_all(name, *error).run();
    } else {
      auto& stmt = conn.cached("UPDATE remote_hosts SET last_sync_at = ?2, last_sync_error = NULL WHERE name = ?1");
      sql::ResetGuard reset(stmt);
      stmt.bind_all(name, now_ms()).run();
    }
  });
}

// The keys are read inside the removing transaction, so a session of the host
// written meanwhile cannot stay behind. The empty name is that of the local sessions
// and removes nothing; any other name is matched exactly, so that a stored host whose
// name breaks the host-name rule (an older index, a hand edit) can still be cleared.
void Store::remove_remote_sessions(const std::string& host) {
  if (host.empty()) throw Error("the empty host name names the local sessions");
  with_writer([&](sql::Connection& conn) {
    // The transaction is immediate, so the key scan and the removal run under one write lock.
    sql::Transaction tx(conn, sql::Begin::Immediate);
    std::vector<std::string> keys;
    {
      auto& stmt = conn.cached("SELECT key FROM sessions WHERE host = ?1 ORDER BY key");
      sql::ResetGuard reset(stmt);
      stmt.bind(1, host);
      while (stmt.step()) keys.push_back(stmt.strict_text(0));
    }
    // If remove_keys_tx throws, commit is never reached, so no session is removed.
    store_detail::remove_keys_tx(conn, keys, false);
    tx.commit();
  });
}

std::vector<RemoteHost> Store::list_remote_hosts() {
  return with_reader([&](sql::Connection& conn) {
    std::vector<RemoteHost> out;
    auto& stmt = conn.cached(
        "SELECT name, enabled, last_sync_at, last_sync_error\n"
        "             FROM remote_hosts ORDER BY added_at, name");
    sql::ResetGuard reset(stmt);
    while (stmt.step()) {
      try {
        // A non-zero enabled value of any size reads as true. A row whose column types do not fit
        // raises Error and is dropped.
        out.push_back(RemoteHost{stmt.strict_text(0), stmt.strict_int64(1) != 0, stmt.strict_opt_int64(2),
                                 stmt.strict_opt_text(3)});
      } catch (const Error&) {
        // An unreadable row costs only itself.
      }
    }
    return out;
  });
}

// Any exception, including one from opening the reader, gives an empty list instead of a partial
// one.
std::vector<std::string> Store::enabled_remote_host_names() {
  try {
    std::vector<std::string> out;
    for (auto& host : list_remote_hosts()) {
      if (host.enabled) out.push_back(std::move(host.name));
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::map<std::string, int64_t> Store::host_counts() {
  return with_reader([&](sql::Connection& conn) {
    std::map<std::string, int64_t> out;
    // Local sessions, which have the empty host, are left out.
    auto& stmt = conn.cached("SELECT host, COUNT(*) FROM sessions WHERE host != '' GROUP BY host");
    sql::ResetGuard reset(stmt);
    while (stmt.step()) {
      try {
        out[stmt.strict_text(0)] = stmt.strict_int64(1);
      } catch (const Error&) {
      }
    }
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> Store::remote_project_paths() {
  return with_reader([&](sql::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> out;
    // Sessions with no project path are left out, and DISTINCT keeps one pair per host and path.
    auto& stmt = conn.cached(
        "SELECT DISTINCT host, project_path FROM sessions WHERE host != '' AND project_path != '' "
        "ORDER BY host, project_path");
    sql::ResetGuard reset(stmt);
    while (stmt.step()) out.emplace_back(stmt.strict_text(0), stmt.strict_text(1));
    return out;
  });
}

namespace {

// Every readable row of a settings statement as texts; other rows are skipped.
std::vector<std::vector<std::string>> text_rows(sql::Connection& conn, const std::string& sql, int columns) {
  // A row is kept only if each of its first columns reads as text. A NULL or blob in any of them
  // drops the whole row.
  std::vector<std::vector<std::string>> out;
  auto& stmt = conn.cached(sql);
  sql::ResetGuard reset(stmt);
  while (stmt.step()) {
    std::vector<std::string> row;
    try {
      for (int c = 0; c < columns; ++c) row.push_back(stmt.strict_text(c));
    } catch (const Error&) {
      continue;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Each row must have at least two entries. The callers in this file pass columns = 2.
std::vector<std::pair<std::string, std::string>> as_pairs(std::vector<std::vector<std::string>> rows) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.emplace_back(std::move(r[0]), std::move(r[1]));
  return out;
}

// Rows whose agent text is one of the known ids.
std::vector<std::pair<AgentId, std::string>> known_agents(std::vector<std::pair<std::string, std::string>> rows) {
  std::vector<std::pair<AgentId, std::string>> out;
  for (auto& [agent, path] : rows) {
    // Agent texts that AgentId::from_str rejects are dropped with their path.
    if (const auto id = AgentId::from_str(agent)) out.emplace_back(*id, std::move(path));
  }
  return out;
}

// Wraps a listing call so that a thrown std::exception gives a value-initialized result, which is
// an empty list for the callers here.
template <class F>
auto or_empty(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Store::list_custom_roots() {
  return with_reader([&](sql::Connection& conn) {
    return as_pairs(text_rows(conn, "SELECT agent, path FROM custom_roots ORDER BY added_at, path", 2));
  });
}

std::vector<std::string> Store::list_removed_defaults() {
  return with_reader([&](sql::Connection& conn) {
    std::vector<std::string> out;
    for (auto& r : text_rows(conn, "SELECT agent FROM removed_defaults ORDER BY agent", 1)) out.push_back(std::move(r[0]));
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> Store::list_removed_default_roots() {
  return with_reader([&](sql::Connection& conn) {
    return as_pairs(text_rows(conn, "SELECT agent, path FROM removed_default_roots ORDER BY removed_at, path", 2));
  });
}

std::vector<std::pair<std::string, std::string>> Store::list_disabled_locations() {
  return with_reader([&](sql::Connection& conn) {
    return as_pairs(
        text_rows(conn, "SELECT agent, path FROM disabled_locations ORDER BY disabled_at, agent, path", 2));
  });
}

// Each of the three lists falls back to empty on its own, so one broken table does not hide the
// others. Disabled locations are not part of the result.
LocationOverrides Store::location_overrides() {
  LocationOverrides out;
  out.custom_roots = known_agents(or_empty([&] { return list_custom_roots(); }));
  for (const auto& agent : or_empty([&] { return list_removed_defaults(); })) {
    if (const auto id = AgentId::from_str(agent)) out.removed_defaults.push_back(*id);
  }
  out.removed_default_roots = known_agents(or_empty([&] { return list_removed_default_roots(); }));
  return out;
}

}  // namespace lirn
