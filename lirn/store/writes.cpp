/*
 * Writes, replaces and removes indexed sessions and their message rows, keeping the
 * external-content full-text table messages_fts row for row with `messages`. The public Store
 * writers take the writer lock through with_writer, open an immediate transaction and call the
 * store_detail *_tx steps, which run equally inside a caller's larger transaction. A session write
 * deletes the old messages and their entries, upserts the `sessions` row, then inserts each
 * message and its entry, either at once or held in a DeferredFts and written later in a group. The
 * reads here (tombstones, known files, sources, parent links) each lease a pooled reader
 * connection.
 */
#include "lirn/store/writes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lirn/store/store.hpp"
#include "lirn/util/civil.hpp"

namespace lirn {
namespace store_detail {

namespace {

// The text is read along with the id because the full-text 'delete' below must be given the exact
// text that was indexed.
constexpr const char* kSelectMessages = "SELECT id, text FROM messages WHERE session_key = ?1";
// The special-column form of an FTS5 external-content table: naming the table itself with 'delete'
// removes the entry for that rowid and text instead of inserting one.
constexpr const char* kFtsDelete =
    "INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', ?1, ?2)";
constexpr const char* kInsertMessage =
    "INSERT INTO messages(session_key, sidechain_id, seq, role, ts, text) VALUES (?1,?2,?3,?4,?5,?6)";
constexpr const char* kFtsInsert = "INSERT INTO messages_fts(rowid, text) VALUES (?1, ?2)";

// The update list leaves out key, agent_id, native_id and unknown_lines, and parent_key is not
// written at all, so a rewrite keeps an existing row's parent link and unknown_lines; ON CONFLICT
// names only key, so a clash on another unique column, as with one source under two agents in the
// tests, makes the statement fail.
constexpr const char* kUpsertSession =
    "INSERT INTO sessions(key, agent_id, native_id, title, project_path, project_name, git_branch,\n"
    "  created_at, updated_at, message_count, tokens_used, model, source, archived, file_path,\n"
    "  file_size, file_mtime, unknown_lines, host)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,0,?18)\n"
    "ON CONFLICT(key) DO UPDATE SET\n"
    "  title = excluded.title,\n"
    "  project_path = excluded.project_path,\n"
    "  project_name = excluded.project_name,\n"
    "  git_branch = excluded.git_branch,\n"
    "  created_at = excluded.created_at,\n"
    "  updated_at = excluded.updated_at,\n"
    "  message_count = excluded.message_count,\n"
    "  tokens_used = excluded.tokens_used,\n"
    "  model = excluded.model,\n"
    "  source = excluded.source,\n"
    "  archived = excluded.archived,\n"
    "  file_path = excluded.file_path,\n"
    "  file_size = excluded.file_size,\n"
    "  file_mtime = excluded.file_mtime,\n"
    "  host = excluded.host";

}  // namespace

// Only the row id is held, not the text, so the memory held grows by eight bytes a message; the
// byte total is what held_bytes() reports.
void DeferredFts::add(int64_t row_id, size_t text_bytes) {
  ids_.push_back(row_id);
  bytes_ += text_bytes;
}

// Each text is read back from its message row by id, so write() must run before that row is
// deleted; delete_messages_tx calls it first for that reason.
void DeferredFts::write(sql::Connection& conn) {
  for (const int64_t id : ids_) {
    std::string text;
    {
      auto& select = conn.cached("SELECT text FROM messages WHERE id = ?1");
      sql::ResetGuard reset(select);
      select.bind(1, id);
      if (!select.step()) throw Error(fmt::format("message row {} is gone before its full-text entry", id));
      text = select.text(0);
    }
    auto& fts = conn.cached(kFtsInsert);
    sql::ResetGuard reset(fts);
    fts.bind_all(id, text).run();
  }
  // Only the first write() after mark() can hold entries from before the mark, so only its ids are
  // kept. Example: 5 held at mark(), 3 added, write() takes all 8; a rollback undoes those 8
  // inserts, and restore() holds the first 5 again.
  if (marked_ && !written_) written_ = std::move(ids_);
  ids_.clear();
  bytes_ = 0;
}

// One level of marking: a new mark() forgets what an earlier one recorded.
void DeferredFts::mark() {
  marked_ = true;
  mark_ = ids_.size();
  mark_bytes_ = bytes_;
  written_.reset();
}

// On release the entries written and held stay as they are, so only the mark is dropped.
void DeferredFts::keep() {
  marked_ = false;
  written_.reset();
}

void DeferredFts::restore() {
  if (written_) ids_ = std::move(*written_);
  // Entries added after mark() belonged to message rows that the rollback removed, so they are cut
  // off; bytes go back to the count at mark().
  ids_.resize(std::min(mark_, ids_.size()));
  bytes_ = mark_bytes_;
  keep();
}

// The full-text entries must go before their rows: an external-content table can only
// forget a row given the exact text it indexed.
void delete_messages_tx(sql::Connection& conn, const std::string& key, DeferredFts* deferred) {
  // All rows are gathered and the select reset before any other statement runs, since each
  // 'delete' needs the text beside its id.
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    auto& select = conn.cached(kSelectMessages);
    sql::ResetGuard reset(select);
    select.bind(1, key);
    while (select.step()) rows.emplace_back(select.int64(0), select.text(1));
  }
  // With no rows there is nothing whose entry could be missing, so held entries stay held.
  if (rows.empty()) return;
  // Held entries are written first because the 'delete' commands below assume every row has an
  // indexed entry; a row whose entry is still held would otherwise be removed from an index that
  // never held it.
  if (deferred) deferred->write(conn);
  for (const auto& [id, text] : rows) {
    auto& del = conn.cached(kFtsDelete);
    sql::ResetGuard reset(del);
    del.bind_all(id, text).run();
  }
  // The rows go only after their entries, as the text above them explains.
  auto& del = conn.cached("DELETE FROM messages WHERE session_key = ?1");
  sql::ResetGuard reset(del);
  del.bind(1, key).run();
}

void remove_keys_tx(sql::Connection& conn, const std::vector<std::string>& keys, bool tombstone,
                    DeferredFts* deferred) {
  for (const auto& key : keys) {
    // The path is read before the row is deleted, because the tombstone is keyed by it.
    std::optional<std::string> file_path;
    {
      auto& select = conn.cached("SELECT file_path FROM sessions WHERE key = ?1");
      sql::ResetGuard reset(select);
      select.bind(1, key);
      // A key not in the index leaves file_path empty: the deletes below match nothing and no
      // tombstone is written.
      if (select.step()) file_path = select.text(0);
    }
    delete_messages_tx(conn, key, deferred);
    {
      auto& del = conn.cached("DELETE FROM sessions WHERE key = ?1");
      sql::ResetGuard reset(del);
      del.bind(1, key).run();
    }
    if (tombstone && file_path) {
      // OR REPLACE lets a path removed again refresh its key and deletion time instead of failing
      // on the existing row.
      auto& ins = conn.cached("INSERT OR REPLACE INTO tombstones(file_path, key, deleted_at) VALUES (?1, ?2, ?3)");
      sql::ResetGuard reset(ins);
      ins.bind_all(*file_path, key, civil::now_ms()).run();
    }
  }
}

}  // namespace store_detail

using store_detail::delete_messages_tx;

// The mtime argument, not a field of the metadata, is stored as file_mtime, which is what
// guard_allows later compares; the binding order follows placeholders ?1 to ?18.
void upsert_session(sql::Connection& conn, const SessionMeta& m, int64_t mtime) {
  auto& stmt = conn.cached(store_detail::kUpsertSession);
  sql::ResetGuard reset(stmt);
  stmt.bind_all(m.key, m.agent.as_str(), m.native_id, m.title, m.project_path, m.project_name, m.git_branch,
                m.created_at, m.updated_at, m.message_count, m.tokens_used, m.model, m.source, m.archived,
                m.file_path, m.file_size, mtime, m.host);
  stmt.run();
}

namespace {

// The text a message is searched by: a NUL reads as a space, for FTS5's tokenizer and
// LIKE both end a text at a NUL. A transcript is shown from its source, never from here.
std::string_view searchable_text(const std::string& text, std::string& copy) {
  // Without a NUL the caller's text is returned as is, with no copy.
  if (text.find('\0') == std::string::npos) return text;
  // The copy lives in the caller's buffer and is overwritten by the next call, so the returned
  // view is good only until then; write_session_rows uses each view before the next unit.
  copy = text;
  std::replace(copy.begin(), copy.end(), '\0', ' ');
  return copy;
}

void write_session_rows(sql::Connection& conn, const SessionMeta& meta, int64_t mtime,
                        const std::vector<IndexUnit>& units, store_detail::DeferredFts* deferred) {
  // Deleting first also writes any held entries, so the old rows all have entries to delete.
  delete_messages_tx(conn, meta.key, deferred);
  // The upsert comes before the inserts; every message row written below carries this session's
  // key.
  upsert_session(conn, meta, mtime);
  std::string copy;
  for (const auto& unit : units) {
    const std::string_view text = searchable_text(unit.text, copy);
    {
      auto& ins = conn.cached(store_detail::kInsertMessage);
      sql::ResetGuard reset(ins);
      ins.bind_all(meta.key, unit.sidechain_id, unit.seq, as_str(unit.role), unit.ts, text).run();
    }
    // The message's row id becomes its full-text rowid, tying the entry to the row the
    // external-content table reads text from.
    const int64_t id = conn.last_insert_rowid();
    if (deferred) {
      // The size counted is that of the searchable text, the one write() will read back from the
      // row.
      deferred->add(id, text.size());
      continue;
    }
    auto& fts = conn.cached(store_detail::kFtsInsert);
    sql::ResetGuard reset(fts);
    fts.bind_all(id, text).run();
  }
}

}  // namespace

void write_session_tx(sql::Connection& conn, const SessionMeta& meta, int64_t mtime,
                      const std::vector<IndexUnit>& units) {
  // No deferral and no guard: the full-text entries are written at once and the stored source is
  // replaced whatever it is.
  write_session_rows(conn, meta, mtime, units, nullptr);
}

namespace {

// Whether a write from `meta`'s file may replace what is stored under its key.
bool guard_allows(sql::Connection& conn, const SessionMeta& meta, int64_t mtime) {
  auto& stmt = conn.cached("SELECT file_path, file_mtime FROM sessions WHERE key = ?1");
  sql::ResetGuard reset(stmt);
  stmt.bind(1, meta.key);
  // No stored row under this key: nothing to protect.
  if (!stmt.step()) return true;
  const std::string stored_path = stmt.text(0);
  const int64_t stored_mtime = stmt.int64(1);
  // The same file always wins, even with an older mtime, so a rewritten or restored file is
  // indexed again.
  if (stored_path == meta.file_path) return true;
  // Different files of one key: the newer mtime wins. At equal mtimes the smaller path wins, so
  // both orders of writing end with the same file; e.g. stored "/f/A" and new "/f/B" at 200 is
  // refused, stored "/f/AB" and new "/f/A" is written.
  if (mtime < stored_mtime) return false;
  if (mtime == stored_mtime && stored_path < meta.file_path) return false;
  return true;
}

// The key, other than `key`, under which `file_path` is stored, with its agent id.
std::optional<std::pair<std::string, std::string>> other_key_of_path(sql::Connection& conn,
                                                                      const std::string& file_path,
                                                                      const std::string& key) {
  // Excluding the row under `key` itself, so only a row of another key holding this path counts;
  // the first such row is returned.
  auto& stmt = conn.cached("SELECT key, agent_id FROM sessions WHERE file_path = ?1 AND key != ?2");
  sql::ResetGuard reset(stmt);
  stmt.bind_all(file_path, key);
  if (!stmt.step()) return std::nullopt;
  return std::pair{stmt.text(0), stmt.text(1)};
}

}  // namespace

namespace store_detail {

bool guarded_write_tx(sql::Connection& conn, const SessionMeta& meta, int64_t mtime,
                      const std::vector<IndexUnit>& units, DeferredFts* deferred) {
  // The guard runs before anything is changed, so a refusal leaves the index untouched.
  if (!guard_allows(conn, meta, mtime)) return false;
  // A source that now yields another key of the same agent moves to that key;
  // its old row would otherwise block every write of the new one.
  const auto other = other_key_of_path(conn, meta.file_path, meta.key);
  // The old key's row is removed without a tombstone, since the source is still indexed under the
  // new key; a path held by another agent is left alone, and the write then fails on it and is
  // rolled back with the caller's transaction.
  if (other && other->second == meta.agent.as_str()) remove_keys_tx(conn, {other->first}, false, deferred);
  write_session_rows(conn, meta, mtime, units, deferred);
  return true;
}

std::vector<std::string> meta_only_tx(sql::Connection& conn,
                                      const std::vector<std::pair<SessionMeta, int64_t>>& batch) {
  std::vector<std::string> skipped;
  for (const auto& [meta, mtime] : batch) {
    // Metadata-only rows never move a source between keys: the upsert would clash on the path, so
    // the row is skipped and its key reported.
    if (other_key_of_path(conn, meta.file_path, meta.key)) {
      skipped.push_back(meta.key);
      continue;
    }
    upsert_session(conn, meta, mtime);
  }
  return skipped;
}

}  // namespace store_detail

bool Store::write_session_guarded(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units) {
  return with_writer([&](sql::Connection& conn) {
    // An immediate transaction takes the write lock at BEGIN, so waiting for another writer
    // happens before any step runs.
    sql::Transaction tx(conn, sql::Begin::Immediate);
    // A refusal returns before commit; nothing was written, as the guard runs first.
    if (!store_detail::guarded_write_tx(conn, meta, mtime, units)) return false;
    tx.commit();
    return true;
  });
}

std::vector<std::string> Store::write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) {
  return with_writer([&](sql::Connection& conn) {
    sql::Transaction tx(conn, sql::Begin::Immediate);
    auto skipped = store_detail::meta_only_tx(conn, batch);
    tx.commit();
    return skipped;
  });
}

void Store::remove_sessions(const std::vector<std::string>& keys, bool tombstone) {
  with_writer([&](sql::Connection& conn) {
    sql::Transaction tx(conn, sql::Begin::Immediate);
    // One transaction for all keys: if any removal fails, every earlier one in the list is rolled
    // back too.
    store_detail::remove_keys_tx(conn, keys, tombstone);
    tx.commit();
  });
}

void Store::remove_session(const std::string& key, bool tombstone) { remove_sessions({key}, tombstone); }

void Store::restore_session(const std::string& key) {
  with_writer([&](sql::Connection& conn) {
    // Only the tombstone goes; the session is not written back, and afterwards is_tombstoned
    // answers false for its path.
    auto& stmt = conn.cached("DELETE FROM tombstones WHERE key = ?1");
    sql::ResetGuard reset(stmt);
    stmt.bind(1, key).run();
  });
}

namespace {

// Any exception from preparing or stepping is swallowed into false, which is what makes
// is_tombstoned and is_key_tombstoned answer false when the query fails.
bool any_row(sql::Connection& conn, const std::string& sql, const std::string& arg) noexcept {
  try {
    auto& stmt = conn.cached(sql);
    sql::ResetGuard reset(stmt);
    stmt.bind(1, arg);
    return stmt.step();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool Store::is_tombstoned(const std::string& file_path) {
  return with_reader([&](sql::Connection& c) { return any_row(c, "SELECT 1 FROM tombstones WHERE file_path = ?1", file_path); });
}

bool Store::is_key_tombstoned(const std::string& key) {
  return with_reader([&](sql::Connection& c) { return any_row(c, "SELECT 1 FROM tombstones WHERE key = ?1", key); });
}

// Keyed by source path. The strict getters throw on a NULL column, so one row with a NULL mtime
// makes the whole call fail.
std::map<std::string, KnownFile> Store::known_files() {
  return with_reader([&](sql::Connection& conn) {
    std::map<std::string, KnownFile> out;
    auto& stmt = conn.cached("SELECT file_path, file_mtime, file_size, key FROM sessions");
    sql::ResetGuard reset(stmt);
    while (stmt.step()) {
      out[stmt.strict_text(0)] = KnownFile{stmt.strict_int64(1), stmt.strict_int64(2), stmt.strict_text(3)};
    }
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> Store::session_sources_for_agent(AgentId agent) {
  return with_reader([&](sql::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> out;
    // Ordered by key, so the result is stable between calls.
    auto& stmt = conn.cached("SELECT key, file_path FROM sessions WHERE agent_id = ?1 ORDER BY key");
    sql::ResetGuard reset(stmt);
    stmt.bind(1, agent.as_str());
    while (stmt.step()) out.emplace_back(stmt.strict_text(0), stmt.strict_text(1));
    return out;
  });
}

namespace {

// An empty parent_key marks a session without a parent.
constexpr const char* kLinksOfAgent =
    "SELECT key, parent_key FROM sessions\n"
    "             WHERE agent_id = ?1 AND parent_key != '' ORDER BY key";

std::vector<std::pair<std::string, std::string>> read_links(sql::Connection& conn, AgentId agent) {
  std::vector<std::pair<std::string, std::string>> out;
  auto& stmt = conn.cached(kLinksOfAgent);
  sql::ResetGuard reset(stmt);
  stmt.bind(1, agent.as_str());
  while (stmt.step()) out.emplace_back(stmt.strict_text(0), stmt.strict_text(1));
  return out;
}

// Links a child to a parent of the same agent, taking the parent's project when it
// has one; a missing parent or a self-link changes nothing.
constexpr const char* kLinkChild =
    "UPDATE sessions AS child SET\n"
    "  parent_key = ?1,\n"
    "  project_path = COALESCE((SELECT NULLIF(parent.project_path, '') FROM sessions AS parent\n"
    "                           WHERE parent.key = ?1 AND parent.agent_id = ?3), child.project_path),\n"
    "  project_name = COALESCE((SELECT NULLIF(parent.project_name, '') FROM sessions AS parent\n"
    "                           WHERE parent.key = ?1 AND parent.agent_id = ?3), child.project_name)\n"
    "WHERE child.key = ?2 AND child.agent_id = ?3 AND child.key != ?1\n"
    "  AND EXISTS (SELECT 1 FROM sessions AS parent WHERE parent.key = ?1 AND parent.agent_id = ?3)";

}  // namespace

std::map<std::string, std::string> Store::parent_links_for_agent(AgentId agent) {
  return with_reader([&](sql::Connection& conn) {
    const auto links = read_links(conn, agent);
    return std::map<std::string, std::string>(links.begin(), links.end());
  });
}

// Clears every link of the agent, relinks from `links`, and compares the links before and after in
// the same transaction; the answer is whether the stored set changed, not whether rows were
// rewritten.
bool Store::replace_parent_links(AgentId agent, const std::vector<std::pair<std::string, std::string>>& links) {
  return with_writer([&](sql::Connection& conn) {
    sql::Transaction tx(conn, sql::Begin::Immediate);
    const auto before = read_links(conn, agent);
    {
      auto& clear = conn.cached("UPDATE sessions SET parent_key = '' WHERE agent_id = ?1 AND parent_key != ''");
      sql::ResetGuard reset(clear);
      clear.bind(1, agent.as_str()).run();
    }
    std::set<std::string> seen;
    for (const auto& [child, parent] : links) {
      // Only the first pair of a child is used; later pairs for the same child are skipped.
      if (!seen.insert(child).second) continue;
      auto& link = conn.cached(kLinkChild);
      sql::ResetGuard reset(link);
      // Bound as ?1 parent, ?2 child, ?3 agent: a parent of another agent or a missing one fails
      // the EXISTS test, so the child stays unlinked with its own project.
      link.bind_all(parent, child, agent.as_str()).run();
    }
    // Both reads are ordered by key, so the same links in any order compare equal.
    const bool changed = read_links(conn, agent) != before;
    tx.commit();
    return changed;
  });
}

bool Store::needs_grok_parent_backfill() {
  // The marker row's presence means a backfill is pending; any failure, such as a missing
  // schema_meta table, answers false.
  return with_reader([&](sql::Connection& conn) noexcept {
    try {
      auto& stmt = conn.cached("SELECT 1 FROM schema_meta WHERE key = 'grok_parent_backfill'");
      sql::ResetGuard reset(stmt);
      return stmt.step();
    } catch (const std::exception&) {
      return false;
    }
  });
}

void Store::finish_grok_parent_backfill() {
  // Runs without an explicit transaction: the single delete is its own statement.
  with_writer([&](sql::Connection& conn) { conn.exec("DELETE FROM schema_meta WHERE key = 'grok_parent_backfill'"); });
}

}  // namespace lirn
