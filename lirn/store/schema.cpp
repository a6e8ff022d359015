/*
 * Locates, creates and opens the SQLite index. The default path lives under the data directory,
 * and a legacy index found there is copied in once when no current one exists. Folders and the
 * main file are created with owner-only modes before SQLite opens them. open_conn then switches to
 * WAL, runs the full schema and migrates tables from older indexes. open_conn_ro creates, migrates
 * and switches nothing: it only opens read-only and registers the rank and snippet functions.
 */
#include "lirn/store/schema.hpp"

#include "lirn/store/index_id.hpp"
#include "lirn/store/rank.hpp"
#include "lirn/store/snippet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace store_detail {

// Each statement uses IF NOT EXISTS, so on an existing index this creates only what is missing and
// never alters a table. Columns added later (parent_key, host) are therefore also added by
// migrate. messages_fts is an external-content FTS5 table keyed by messages.id with a
// case-insensitive trigram tokenizer, so it keeps no copy of the text itself.
const char* const kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  key TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  native_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  project_path TEXT NOT NULL DEFAULT '',
  project_name TEXT NOT NULL DEFAULT '',
  git_branch TEXT,
  created_at INTEGER DEFAULT 0,
  updated_at INTEGER DEFAULT 0,
  message_count INTEGER DEFAULT 0,
  tokens_used INTEGER,
  model TEXT,
  source TEXT,
  archived INTEGER DEFAULT 0,
  file_path TEXT NOT NULL UNIQUE,
  file_size INTEGER DEFAULT 0,
  file_mtime INTEGER DEFAULT 0,
  unknown_lines INTEGER DEFAULT 0,
  parent_key TEXT NOT NULL DEFAULT '',
  host TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_agent ON sessions(agent_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_path, updated_at DESC);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  session_key TEXT NOT NULL,
  sidechain_id TEXT,
  seq INTEGER NOT NULL,
  role TEXT,
  ts INTEGER,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_key);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text,
  content='messages',
  content_rowid='id',
  tokenize="trigram case_sensitive 0"
);
CREATE TABLE IF NOT EXISTS user_data (
  session_key TEXT PRIMARY KEY,
  favorite INTEGER DEFAULT 0,
  pinned INTEGER DEFAULT 0,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS tombstones (
  file_path TEXT PRIMARY KEY,
  key TEXT,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS remote_hosts (
  name TEXT PRIMARY KEY,
  enabled INTEGER DEFAULT 1,
  added_at INTEGER,
  last_sync_at INTEGER,
  last_sync_error TEXT
);
CREATE TABLE IF NOT EXISTS custom_roots (
  agent TEXT NOT NULL,
  path TEXT NOT NULL,
  added_at INTEGER,
  PRIMARY KEY (agent, path)
);
CREATE TABLE IF NOT EXISTS removed_defaults (
  agent TEXT PRIMARY KEY,
  removed_at INTEGER
);
CREATE TABLE IF NOT EXISTS removed_default_roots (
  agent TEXT NOT NULL,
  path TEXT NOT NULL,
  removed_at INTEGER,
  PRIMARY KEY (agent, path)
);
CREATE TABLE IF NOT EXISTS prefs (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS disabled_locations (
  agent TEXT NOT NULL,
  path TEXT NOT NULL,
  disabled_at INTEGER,
  PRIMARY KEY (agent, path)
);
)sql";

namespace {

// The order matters: lirn.db appears only after its WAL and shared-memory files are in place, and
// db_path_in treats an existing lirn.db as a finished index. The empty suffix names the main file
// itself.
constexpr const char* kCompanions[] = {"-wal", "-shm", ""};  // main file last

// Copies `from` into a new private temporary file in `dir`; returns its name.
std::optional<std::string> copy_to_temp(const std::string& from, const std::string& dir) {
  fs::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  std::string tmp = fs::join(dir, ".lirn-adopt-XXXXXX");
  // mkstemp rewrites the six X's in tmp's buffer, so afterwards tmp names the created file. It
  // lives in dir, so the later rename stays within one folder.
  fs::Fd out(::mkstemp(tmp.data()));  // mode 0600
  if (!out) return std::nullopt;
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried; 0 is end of file and ends the loop as success,
    // and any other negative result ends it as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // Short writes are resumed at off. For example, a 65536-byte chunk written as 40000 bytes
    // continues with the last 25536 bytes from buf + 40000. A write of 0 counts as failure, so the
    // loop cannot repeat without progress.
    for (ssize_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else off += w;
    }
    if (!ok) break;
  }
  // The data is flushed to disk before the caller renames the file into place, so the final name
  // never points at unwritten data.
  if (ok) ok = ::fsync(out.get()) == 0;
  if (ok) {
    // A close failure reported as an exception turns into a failed copy instead of escaping.
    try {
      out.close();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // On any failure the partial temporary file is removed, so no hidden .lirn-adopt file is left in
  // the index folder.
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return tmp;
}

}  // namespace

bool adopt_legacy_index(const std::string& legacy_main, const std::string& index_dir) {
  const std::string target_main = fs::join(index_dir, "lirn.db");
  std::vector<std::string> placed;
  // undo unlinks every file already renamed into place and returns false, so a later attempt
  // starts from an index folder without them. The temporary file of the failing step is removed
  // separately.
  const auto undo = [&] {
    for (const auto& p : placed) ::unlink(p.c_str());
    return false;
  };
  for (const char* suffix : kCompanions) {
    const std::string from = legacy_main + suffix;
    // A missing "-wal" or "-shm" is skipped, but a missing main file aborts everything.
    if (!fs::exists(from)) {
      if (*suffix == '\0') return undo();  // the main file vanished meanwhile
      continue;
    }
    const auto tmp = copy_to_temp(from, index_dir);
    if (!tmp) return undo();
    const std::string to = target_main + suffix;
    // Within one folder, rename replaces `to` in a single step, so a reader sees either no file or
    // the complete copy.
    if (::rename(tmp->c_str(), to.c_str()) != 0) {
      ::unlink(tmp->c_str());
      return undo();
    }
    placed.push_back(to);
  }
  return true;
}

void create_private_dirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string prefix;
  size_t pos = 0;
  // Each slash-delimited prefix is created in turn. For example, "/a/b" yields "", "/a", then
  // "/a/b"; after the last component pos becomes size()+1 and the loop ends.
  while (pos <= dir.size()) {
    const size_t slash = dir.find('/', pos);
    const size_t end = slash == std::string::npos ? dir.size() : slash;
    prefix = dir.substr(0, end);
    pos = end + 1;
    // An empty prefix comes from a leading slash; "." and ".." as the whole prefix already exist.
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    // The umask can still narrow 0700, and only folders made here get this mode. EEXIST is
    // accepted even when the existing entry is not a folder.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      throw_errno(errno);
    }
  }
  // Because EEXIST was accepted for any entry, this check reports ENOTDIR when `dir` itself turns
  // out not to be a folder.
  if (const auto info = fs::file_info(dir); !info || !info->is_dir) throw_errno(ENOTDIR);
}

void create_private_file(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step. An existing file is left
  // untouched, mode included, and only errors other than EEXIST are thrown.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw_errno(errno);
}

// Always returns data_dir/lirn/lirn.db; the only side effect is adopting the legacy index when
// lirn.db is absent and the legacy file exists.
std::string db_path_in(const std::string& data_dir) {
  const std::string index_dir = fs::join(data_dir, "lirn");
  const std::string path = fs::join(index_dir, "lirn.db");
  if (fs::exists(path)) return path;
  const std::string legacy = fs::join(fs::join(data_dir, "jorvo"), "jorvo-rs.db");
  if (!fs::exists(legacy)) return path;
  try {
    create_private_dirs(index_dir);
  } catch (const std::exception&) {
    return path;
  }
  // The result is ignored: a failed adoption leaves no lirn.db behind, so the next call tries
  // again.
  adopt_legacy_index(legacy, index_dir);
  return path;
}

}  // namespace store_detail

using store_detail::create_private_dirs;

std::string default_db_path() { return store_detail::db_path_in(fs::data_dir().value_or(".")); }

std::string path_or_default(const std::optional<std::string>& path) {
  // An explicit path is used as given, and the default (with its adoption attempt) is computed
  // only when none is given.
  return path ? *path : default_db_path();
}

bool table_has_column(sql::Connection& conn, const std::string& column) {
  auto stmt = conn.prepare("PRAGMA table_info(sessions)");
  while (stmt.step()) {
    if (stmt.text_view(1) == column) return true;
  }
  return false;
}

namespace {

// Must run before kSchemaSql, which would create sessions and hide whether the file held an index
// before this open.
bool sessions_table_exists(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='sessions')");
  return stmt.step() && stmt.int64(0) != 0;
}

void migrate(sql::Connection& conn, bool existed) {
  try {
    conn.exec("ALTER TABLE tombstones ADD COLUMN key TEXT");
  } catch (const std::exception&) {
    // Present on every current index.
  }
  // The marker row is written only when sessions existed before this open without parent_key,
  // recording that its earlier rows need their parent links filled in later. A new table gets
  // parent_key from kSchemaSql and never enters this branch.
  if (!table_has_column(conn, "parent_key")) {
    // Immediate, and checked again inside, so two first opens cannot both add it.
    sql::Transaction tx(conn, sql::Begin::Immediate);
    if (!table_has_column(conn, "parent_key")) {
      conn.exec("ALTER TABLE sessions ADD COLUMN parent_key TEXT NOT NULL DEFAULT ''");
      if (existed) {
        conn.exec("INSERT OR REPLACE INTO schema_meta(key, value) VALUES ('grok_parent_backfill', '1')");
      }
    }
    tx.commit();
  }
  // This index, and the one on host below, come after the column checks: on an older sessions
  // table the column exists only from this point.
  conn.exec("CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_key)");
  if (!table_has_column(conn, "host")) {
    conn.exec("ALTER TABLE sessions ADD COLUMN host TEXT NOT NULL DEFAULT ''");
  }
  // Rows whose host is '' are left out of this partial index.
  conn.exec("CREATE INDEX IF NOT EXISTS idx_sessions_host ON sessions(host) WHERE host != ''");
  // Runs last on every writable open, so an index from before ids gets one too.
  store_detail::ensure_index_id(conn);
}

bool has_usable_id(sql::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM schema_meta WHERE key = 'index_id'");
  // The id counts only if the row exists, holds TEXT rather than NULL or another type, and passes
  // usable_index_id.
  return stmt.step() && stmt.column_type(0) == SQLITE_TEXT && usable_index_id(stmt.text(0));
}

}  // namespace

void store_detail::ensure_index_id(sql::Connection& conn) {
  if (has_usable_id(conn)) return;
  // Immediate, and checked again inside, so two first opens cannot both make one.
  sql::Transaction tx(conn, sql::Begin::Immediate);
  if (!has_usable_id(conn)) {
    // The id is 16 random bytes as 32 lowercase hex characters. REPLACE overwrites a row whose
    // value was unusable.
    conn.exec("INSERT OR REPLACE INTO schema_meta(key, value) VALUES ('index_id', lower(hex(randomblob(16))))");
  }
  tx.commit();
}

sql::Connection open_conn(const std::string& path) {
  const std::filesystem::path p(path);
  // A bare name such as "lirn.db" or ":memory:" has no parent path, so no folder is made.
  if (p.has_parent_path()) {
    const std::string dir = p.parent_path().string();
    with_context(fmt::format("cannot create the index folder {}", dir), [&] { create_private_dirs(dir); });
  }
  // ":memory:" and "" name no file of their own, so there is nothing to create before opening.
  if (path != ":memory:" && !path.empty()) {
    with_context(fmt::format("cannot create the index {}", path), [&] { store_detail::create_private_file(path); });
  }
  return with_context(fmt::format("cannot open the index {}", path), [&] {
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    // Before the journal switch, which itself needs a lock another process may hold.
    conn.busy_timeout(3000);
    // Both settings are applied on every writable open. WAL lets readers proceed alongside one
    // writer, and NORMAL syncs at checkpoints rather than on every commit.
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("PRAGMA synchronous=NORMAL");
    const bool existed = sessions_table_exists(conn);
    with_context("failed to initialize SQLite schema", [&] { conn.exec(store_detail::kSchemaSql); });
    migrate(conn, existed);
    // SQL functions belong to a connection, so every connection registers them, read-only ones
    // included.
    store_detail::register_rank_function(conn);
    store_detail::register_snippet_function(conn);
    return conn;
  });
}

sql::Connection open_conn_ro(const std::string& path) {
  return with_context(fmt::format("cannot open the index {}", path), [&] {
    // Nothing is created, switched or migrated here; the file must already be a database.
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
    conn.busy_timeout(3000);
    store_detail::register_rank_function(conn);
    store_detail::register_snippet_function(conn);
    return conn;
  });
}

}  // namespace lirn
