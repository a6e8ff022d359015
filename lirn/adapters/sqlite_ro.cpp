#include "lirn/adapters/sqlite_ro.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/confined_reads.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {

// One store kept for a scan: opened at the first lease, then shared.
struct StoreSlot {
  explicit StoreSlot(bool k) : kept(k) {}
  std::mutex mu;
  const bool kept;                 // kept for a scan, whose reads share its budgets
  bool tried = false;
  bool read = false;               // a read has begun on the budgets
  bool indexed = false;            // the session look-ups have been given their indexes
  std::optional<SqliteRo> ro;      // set when the store was opened
  std::exception_ptr failure;      // set when it is there but could not be read
};

namespace {

// Opens the store at `path` read-only under bounds of its own, not yet fitted to it;
// `stop` ends its first reads.
SqliteRo open_bounded(const std::string& path, int busy_timeout_ms, const StopCheck& stop,
                      std::optional<TempDirGuard> temp) {
  auto bounds = std::make_unique<StoreBounds>();
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly, bounds->vfs_name());
  bounds->apply(conn, busy_timeout_ms);
  bounds->begin_read(stop);
  return SqliteRo(std::move(conn), std::move(bounds), std::move(temp));
}

// Reads the store's schema into the connection, leaving out each row this SQLite cannot
// parse (a view or trigger of a newer SQLite's syntax, a table of a type it lacks), so
// that such a row costs only what it declares; check_tables refuses the store where a
// table its caller reads is one of them. Told to leave such rows out, SQLite also takes
// a schema it could read only in part for the whole, so every row is read again here
// and nothing may have cut that short. Later loads (after the store's program changed
// its schema) take every row or fail, as before. Gives why the schema could not be read
// whole, and the connection then reads it anew at its next query; none when it was.
std::optional<std::string> load_schema(SqliteRo& ro) {
  sqlite3* db = ro.conn.handle();
  const auto skip_bad_rows = [db](int on) {
    int now = -1;
    return sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, on, &now) == SQLITE_OK && now == on;
  };
  std::optional<std::string> failed;
  // Where SQLite will not, the schema is read as it always was.
  (void)skip_bad_rows(1);
  try {
    // Each row's columns are read whole, its text too, as the schema's own read read them.
    sql::Statement st = ro.conn.prepare("SELECT type, name, tbl_name, rootpage, sql FROM main.sqlite_master");
    while (st.step()) {
    }
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (!failed) failed = ro.bounds->cut_short();
  if (!skip_bad_rows(0)) throw Error("SQLite would not read the store's schema as it does by default");
  if (failed) {
    try {
      ro.conn.exec("PRAGMA writable_schema = RESET");
    } catch (const std::exception& e) {
      throw Error(std::vector<std::string>{"SQLite would not forget a schema it read in part", e.what()});
    }
  }
  return failed;
}

// Opens the store where it is and reads its schema, so that a lock or a missing
// shared-memory file shows now rather than at the caller's first query.
SqliteRo open_in_place(const std::string& path, int busy_timeout_ms, const StopCheck& stop) {
  auto ro = open_bounded(path, busy_timeout_ms, stop, std::nullopt);
  if (auto why = load_schema(ro)) throw Error(std::move(*why));
  ro.bounds->fit(ro.conn, path);
  // Locked again since the first read, say: a private copy can still be read.
  if (!ro.bounds->fitted()) throw Error("the store's columns could not be listed");
  return ro;
}

std::string kind_of_table(const std::string& type) {
  if (type == "view") return "a view";
  if (type == "virtual") return "a virtual table";
  if (type == "shadow") return "a virtual table's shadow table";
  return "\"" + type + "\"";
}

// Why this SQLite cannot read the schema row `sql`, as parsing it apart from the store
// says; none when that does not tell. Only a declaration is parsed, as SQLite's own
// schema read parses one: preparing some other statements acts at once.
std::optional<std::string> parse_failure(const std::string& sql) {
  constexpr std::string_view kCreate = "create";
  if (sql.size() <= kCreate.size() ||
      sqlite3_strnicmp(sql.c_str(), kCreate.data(), static_cast<int>(kCreate.size())) != 0) {
    return std::nullopt;
  }
  try {
    auto scratch = sql::Connection::open(":memory:", sql::OpenMode::ReadWriteCreate);
    (void)scratch.prepare(sql);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

// Refuses a store where one of `tables` is something else than a table, or is declared
// by a schema row this SQLite cannot read (load_schema left it out): read around, it
// would pass for absent. What is absent, and a store whose schema cannot be read at
// all, are the caller's to handle as before: its own first read says why.
void check_tables(SqliteRo& ro, const std::vector<std::string>& tables) {
  if (tables.empty()) return;
  std::vector<std::pair<std::string, std::string>> kinds;  // (table, type)
  std::vector<std::pair<std::string, std::string>> unread;  // (table, its schema row's text)
  try {
    sql::Statement st = ro.conn.prepare("SELECT type FROM pragma_table_list(?1) WHERE schema = 'main'");
    sql::Statement row = ro.conn.prepare(
        "SELECT sql FROM main.sqlite_master WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')");
    for (const std::string& table : tables) {
      st.reset();
      st.bind(1, table);
      bool known = false;
      while (st.step()) {
        kinds.emplace_back(table, st.text(0));
        known = true;
      }
      if (known) continue;
      row.reset();
      row.bind(1, table);
      if (row.step()) unread.emplace_back(table, row.column_type(0) == SQLITE_TEXT ? row.text(0) : std::string());
    }
  } catch (const std::exception&) {
    return;
  }
  for (const auto& [table, type] : kinds) {
    if (type != "table") throw Error(fmt::format("\"{}\" is {}, not a table", table, kind_of_table(type)));
  }
  if (!unread.empty()) {
    const auto& [table, sql] = unread.front();
    const std::string what = fmt::format("\"{}\" is declared in a form this SQLite ({}) cannot read", table,
                                         sqlite3_libversion());
    if (auto why = parse_failure(sql)) throw Error(fmt::format("{}: {}", what, *why));
    throw Error(what);
  }
}

// Copies a file of the agent's store; a pipe or device swapped in is refused, never
// waited on. A hole of a sparse file stays a hole: a copy takes no more room than its
// source. Throws lirn::Error: the source's problem, or the copy's with context.
void copy_agent_file(const std::string& from, const std::string& to) {
  const fs::Fd in = open_agent_file(from);
  fs::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw_errno("copying it to " + to, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_errno(errno);
  off_t size = st.st_size;
  with_context("copying it to " + to, [&] {
    off_t at = 0;
    while (at < size) {
      off_t begin = ::lseek(in.get(), at, SEEK_DATA);
      if (begin < 0 && errno == ENXIO) break;  // only a hole is left
      // Where holes are not told, the rest is copied whole.
      const off_t hole = begin < 0 ? -1 : ::lseek(in.get(), begin, SEEK_HOLE);
      if (begin < 0) begin = at;
      const off_t end = hole > begin ? std::min(hole, size) : size;
      int64_t reached = begin;
      if (const int err = fs::copy_range(in.get(), out.get(), reached, end); err != 0) throw_errno(err);
      if (reached < end) size = reached;
      at = end;
    }
    if (::ftruncate(out.get(), size) != 0) throw_errno(errno);
    out.close();
  });
}

constexpr std::string_view kCopyPrefix = "lirn-";
constexpr size_t kCopySuffix = 6;  // the characters mkdtemp puts in place of "XXXXXX"
// The copy in its folder, and what SQLite may keep beside it while reading it.
constexpr std::string_view kCopyName = "db.sqlite";
constexpr std::string_view kCopyCompanions[] = {"-wal", "-shm", "-journal"};
// The tags of every reader of agents' SQLite stores (the agents whose sessions are rows
// of a store, Codex's thread table, Grok Build's worktree table): a folder of any other
// name is none of ours.
constexpr std::string_view kCopyTags[] = {"antigravity", "codex",    "copilot", "grok-worktrees",
                                          "hermes",      "openclaw", "opencode"};

// A new private folder for one copy. Each copy has its own, so two copies of one
// store, in one process or in two, never share or clobber a folder. The folder's name
// carries this process's id, and this process holds its lock while the copy lives:
// a later sweep tells the copy of a process killed meanwhile by both.
TempDirGuard make_copy_dir(const std::string& tag) {
  // The tag names a folder: it must stay one plain name inside the temporary directory.
  if (tag.empty() || tag.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw Error("invalid store tag \"" + tag + "\"");
  }
  const std::string parent = fs::temp_dir();
  std::error_code ec;
  fs::stdfs::create_directories(parent, ec);
  std::string dir =
      fs::join(parent, fmt::format("{}{}-{}-{}", kCopyPrefix, tag, ::getpid(), std::string(kCopySuffix, 'X')));
  if (::mkdtemp(dir.data()) == nullptr) throw_errno("making a copy folder in " + parent, errno);
  fs::Fd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Where the file system has no such locks, the process id alone keeps the copy.
  if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) lock = fs::Fd();
  return TempDirGuard(std::move(dir), std::move(lock));
}

// The process a copy folder's name says made it: "lirn-<tag>-<pid>-XXXXXX" with one of
// the store tags, the id as the process writes it; none for any other name.
std::optional<pid_t> copy_owner(std::string_view name) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto plain = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!name.starts_with(kCopyPrefix)) return std::nullopt;
  name.remove_prefix(kCopyPrefix.size());
  const auto tag = std::find_if(std::begin(kCopyTags), std::end(kCopyTags), [name](std::string_view t) {
    return name.size() > t.size() && name.starts_with(t) && name[t.size()] == '-';
  });
  if (tag == std::end(kCopyTags)) return std::nullopt;
  name.remove_prefix(tag->size() + 1);
  if (name.size() < kCopySuffix + 2 || name[name.size() - kCopySuffix - 1] != '-') return std::nullopt;
  const std::string_view suffix = name.substr(name.size() - kCopySuffix);
  const std::string_view digits = name.substr(0, name.size() - kCopySuffix - 1);
  if (!std::all_of(suffix.begin(), suffix.end(), plain) || !std::all_of(digits.begin(), digits.end(), digit) ||
      digits.front() == '0') {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether `name` is one of the files a copy folder holds.
bool copy_file_name(std::string_view name) {
  if (!name.starts_with(kCopyName)) return false;
  name.remove_prefix(kCopyName.size());
  return name.empty() || std::find(std::begin(kCopyCompanions), std::end(kCopyCompanions), name) !=
                             std::end(kCopyCompanions);
}

// Removes the folder `name` in the open folder `parent` when everything in and about it
// is as a copy leaves it: a folder, not a link, of this user's, private, whose lock can
// be taken, holding nothing but the copy's own files, each a file of this user's. It is
// all looked at before anything goes: a folder that is anything else stays whole.
void remove_copy_folder(int parent, const std::string& name) {
  const fs::Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return;
  }
  // Held until the folder is gone: no other sweep takes it meanwhile.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::vector<std::string> entries;
  if (fs::list_names(dir.get(), entries) != 0) return;
  for (const std::string& entry : entries) {
    struct stat file {};
    if (!copy_file_name(entry) || ::fstatat(dir.get(), entry.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
      return;
    }
  }
  // Unlinking a name never follows it, whatever was put in its place since.
  for (const std::string& entry : entries) ::unlinkat(dir.get(), entry.c_str(), 0);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

SqliteRo open_copy(const std::string& path, const std::string& tag, const StoreOpenOptions& options,
                   const StopCheck& stop) {
  TempDirGuard guard = make_copy_dir(tag);
  const std::string copy = fs::join(guard.dir(), kCopyName);
  copy_agent_file(path, copy);
  for (const char* suffix : {"-wal", "-shm"}) {
    try {
      copy_agent_file(path + suffix, copy + suffix);
    } catch (const Error&) {
      // Usually not there; a companion that cannot be copied leaves the copy older.
      ::unlink((copy + suffix).c_str());
    }
  }
  auto ro = open_bounded(copy, options.busy_timeout_ms, stop, std::move(guard));
  // A copy that cannot be read says why at the caller's first query, as it always did.
  (void)load_schema(ro);
  ro.bounds->fit(ro.conn, copy);
  return ro;
}

// Whether, within a confined scope, a companion of the store (its WAL or shared-memory
// file) is a link, or its shared-memory file, which SQLite writes in place even for a
// reader, has other links (a file of the user's linked in, a hard-link backup's). Such
// a store is read from a copy, whose companions are opened as agent files are, inside
// the scope only: what a link names never reaches SQLite, whatever its version makes of
// linked companions, and nothing is written through another name of a file.
bool linked_companion(const std::string& store) {
  if (!reads_confined()) return false;
  for (const std::string_view suffix : {"-wal", "-shm"}) {
    struct stat st {};
    if (::lstat((store + std::string(suffix)).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return true;
    if (suffix == "-shm" && S_ISREG(st.st_mode) && st.st_nlink > 1) return true;
  }
  return false;
}

// The folder SQLite keeps a connection's temporary files in, chosen as its unix VFS
// chooses it: the first of these that is a folder this process may write and search.
std::string sqlite_temp_folder() {
  std::vector<std::string> candidates;
  for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
    if (auto dir = fs::env_non_empty(name)) candidates.push_back(std::move(*dir));
  }
  for (const char* dir : {"/var/tmp", "/usr/tmp", "/tmp", "."}) candidates.emplace_back(dir);
  for (const std::string& dir : candidates) {
    if (fs::is_directory(dir) && ::access(dir.c_str(), W_OK | X_OK) == 0) return dir;
  }
  return fs::temp_dir();
}

// Whether SQLite would search an index for the rows of one value of `column` in
// `from`, taking every column in `stored`: an index that covers only the key may be
// searched where the rows themselves would be read by a scan.
bool searched(sql::Connection& conn, const std::string& from, const std::vector<std::string>& stored,
              const std::string& column) {
  sql::Statement plan = conn.prepare(
      fmt::format("EXPLAIN QUERY PLAN SELECT {} FROM {} WHERE {} = ?1", fmt::join(stored, ", "), from, sql_name(column)));
  while (plan.step()) {
    if (plan.text_view(3).starts_with("SEARCH")) return true;
  }
  return false;
}

// Makes a look-up of `key` an index search. Where SQLite would not search an index of
// the store for it, because the store's planner statistics, written when it was small,
// call its index useless, a temporary view of the same name tells SQLite to search that
// index; where the store has no index that serves, the table is read once into a
// temporary copy of the same name with an index on the key and no statistics. Either
// takes the table's place in this connection's later reads. A column computed on read
// is left out of the view (a read of it fails) and copied as NULL (the bounds refuse a
// read of it). Where the table's columns or plan cannot be read, the look-ups read it as
// it is, and the reads say why they fail. Gives why the look-ups still read the whole
// table where the copy cannot be made (no room for it, a damaged page); throws the bound
// that cut the copy short.
std::optional<Error> index_lookup(SqliteRo& ro, const KeyColumn& key) {
  sql::Connection& conn = ro.conn;
  const std::string table = sql_name(key.table);
  std::vector<std::string> columns;
  std::vector<std::string> stored;
  std::vector<std::string> indexes;
  try {
    // Given already, by an earlier read of the same scan.
    sql::Statement made = conn.prepare("SELECT 1 FROM pragma_table_list(?1) WHERE schema = 'temp'");
    made.bind(1, key.table);
    if (made.step()) return std::nullopt;
    bool has_key = false;
    sql::Statement info = conn.prepare("SELECT name, hidden FROM pragma_table_xinfo(?1, 'main')");
    info.bind(1, key.table);
    while (info.step()) {
      const std::string name = info.text(0);
      const bool computed = info.int64(1) == 2;
      has_key = has_key || (!computed && sqlite3_stricmp(name.c_str(), key.column.c_str()) == 0);
      columns.push_back(computed ? "NULL AS " + sql_name(name) : sql_name(name));
      if (!computed) stored.push_back(sql_name(name));
    }
    if (!has_key || searched(conn, "main." + table, stored, key.column)) return std::nullopt;
    sql::Statement list = conn.prepare("SELECT name FROM pragma_index_list(?1, 'main') WHERE partial = 0");
    list.bind(1, key.table);
    while (list.step()) indexes.push_back(list.text(0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const std::string& index : indexes) {
    try {
      conn.exec(fmt::format("CREATE TEMP VIEW {} AS SELECT {} FROM main.{} INDEXED BY {}", table,
                            fmt::join(stored, ", "), table, sql_name(index)));
      if (searched(conn, table, stored, key.column)) return std::nullopt;
    } catch (const std::exception&) {
      // An index that does not serve this look-up: the next may.
    }
    try {
      conn.exec(fmt::format("DROP VIEW IF EXISTS temp.{}", table));
    } catch (const std::exception&) {
      // The connection is failing anyway; its reads will say why.
    }
  }
  try {
    conn.exec(fmt::format("CREATE TEMP TABLE {0} AS SELECT {1} FROM main.{0}", table, fmt::join(columns, ", ")));
    conn.exec(fmt::format("CREATE INDEX temp.{} ON {}({})", sql_name("lirn_by_" + key.table + "_" + key.column), table,
                          sql_name(key.column)));
  } catch (const std::exception& e) {
    const bool full = sqlite3_errcode(conn.handle()) == SQLITE_FULL;
    try {
      conn.exec(fmt::format("DROP TABLE IF EXISTS temp.{}", table));
    } catch (const std::exception&) {
      // The connection is failing anyway; its reads will say why.
    }
    if (auto why = ro.bounds->cut_short()) throw Error(std::move(*why));
    const std::string what =
        fmt::format("a temporary index of \"{}\" by \"{}\", which the store lacks", key.table, key.column);
    if (full) return Error({fmt::format("no room in {} for {}", sqlite_temp_folder(), what), e.what()});
    return Error({fmt::format("{}, could not be made in {}", what, sqlite_temp_folder()), e.what()});
  }
  return std::nullopt;
}

// What a page a scan fetches counts for against the step budget. Fetching a page takes
// about as long as this many steps (one the system has cached, whatever its size), and a
// scan of a table of large rows takes few steps beside its pages.
constexpr int64_t kStepsPerPage = 256;

// Whether reading every session of the store by a scan of each table of `scanned`, once
// per session, fits what is left of the store's step budget. One pass over each table
// measures a scan's steps and pages, and counts the sessions its key names.
bool scans_fit(SqliteRo& ro, const std::vector<const KeyColumn*>& scanned) {
  sql::Connection& conn = ro.conn;
  sqlite3* db = conn.handle();
  // The pages fetched since it was last asked, from SQLite's cache or not.
  const auto pages_fetched = [db] {
    int hits = 0;
    int misses = 0;
    int unused = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_HIT, &hits, &unused, 1);
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 1);
    return int64_t{hits} + misses;
  };
  try {
    std::unordered_set<std::string> sessions;
    int64_t per_session = 0;
    for (const KeyColumn* key : scanned) {
      (void)pages_fetched();
      sql::Statement st =
          conn.prepare(fmt::format("SELECT {} FROM main.{} NOT INDEXED", sql_name(key->column), sql_name(key->table)));
      while (st.step()) {
        if (st.column_type(0) == SQLITE_TEXT) sessions.emplace(st.text_view(0));
      }
      const int64_t pages = pages_fetched();
      per_session += sqlite3_stmt_status(st.handle(), SQLITE_STMTSTATUS_VM_STEP, 0) + pages * kStepsPerPage;
    }
    const auto count = static_cast<int64_t>(sessions.size());
    return per_session == 0 || count <= ro.bounds->steps_left() / per_session;
  } catch (const std::exception&) {
    if (auto why = ro.bounds->cut_short()) throw Error(std::move(*why));
    return false;
  }
}

}  // namespace

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& o) noexcept {
  if (this != &o) {
    remove();
    dir_ = std::exchange(o.dir_, std::string());
    lock_ = std::move(o.lock_);
  }
  return *this;
}

TempDirGuard::~TempDirGuard() { remove(); }

void TempDirGuard::remove() noexcept {
  if (!dir_.empty()) {
    std::error_code ec;
    fs::stdfs::remove_all(dir_, ec);
    dir_.clear();
  }
  lock_ = fs::Fd();  // only once the folder is gone
}

void remove_dead_copies() {
  const fs::Fd parent(::open(fs::temp_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  std::vector<std::string> names;
  fs::list_names(parent.get(), names);
  for (const std::string& name : names) {
    // The process id spares a copy whose process made the folder and has not locked it yet.
    const auto owner = copy_owner(name);
    if (owner && !process_running(*owner)) remove_copy_folder(parent.get(), name);
  }
}

std::optional<SqliteRo> open_store_ro(const std::string& path, const std::string& tag,
                                      const StoreOpenOptions& options, const std::vector<std::string>& tables,
                                      const StopCheck& stop) {
  // Within a confined scope the store is opened by its real path, which SQLite then
  // takes its companions beside; a store that leads out of the scope is not there.
  const auto target = confined_path(path);
  if (!target) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_errno(errno);
  }
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_errno(errno);
  }
  // SQLite's own open would wait for a writer on a pipe.
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  std::optional<SqliteRo> ro;
  if (!linked_companion(*target)) {
    try {
      ro = open_in_place(*target, options.busy_timeout_ms, stop);
    } catch (const Error&) {
      // Locked, or unreadable in place (a WAL store whose folder we cannot write): a
      // private copy can still be read.
    }
  }
  if (!ro) {
    if (stop && stop()) throw Error("the read was stopped");
    ro = open_copy(*target, tag, options, stop);
  }
  check_tables(*ro, tables);
  return ro;
}

StoreLease::StoreLease(std::shared_ptr<StoreSlot> slot, std::unique_lock<std::mutex> lock)
    : slot_(std::move(slot)), lock_(std::move(lock)) {}

StoreLease::~StoreLease() = default;

sql::Connection& StoreLease::conn() const { return slot_->ro->conn; }

bool StoreLease::copied() const { return slot_->ro->temp.has_value(); }

std::optional<std::string> StoreLease::cut_short() const { return slot_->ro->bounds->cut_short(); }

bool StoreLease::search_by(const std::vector<KeyColumn>& keys) const {
  for (const KeyColumn& key : keys) {
    if (index_lookup(*slot_->ro, key)) return false;
  }
  return true;
}

StoreHandles::StoreHandles(std::string tag, StoreOpenOptions options, std::vector<std::string> tables,
                           std::vector<KeyColumn> lookups)
    : tag_(std::move(tag)), options_(options), tables_(std::move(tables)), lookups_(std::move(lookups)) {}

void StoreHandles::begin_scan(StopCheck stop) {
  std::lock_guard lock(mu_);
  if (depth_++ > 0) return;
  kept_.clear();
  scan_ = ++scans_;
  stop_ = std::move(stop);
}

void StoreHandles::end_scan() {
  std::lock_guard lock(mu_);
  if (depth_ > 0 && --depth_ > 0) return;
  depth_ = 0;
  kept_.clear();
  scan_ = 0;
  stop_ = nullptr;
}

uint64_t StoreHandles::scan() const {
  std::lock_guard lock(mu_);
  return scan_;
}

std::optional<StoreLease> StoreHandles::lease(const std::string& path, LeaseFor use) {
  std::shared_ptr<StoreSlot> slot;
  StopCheck stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
    if (depth_ > 0) {
      auto& kept = kept_[path];
      if (!kept) kept = std::make_shared<StoreSlot>(true);
      slot = kept;
    } else {
      slot = std::make_shared<StoreSlot>(false);
    }
  }
  // Opening may wait out a lock; only leases of this store wait behind it.
  std::unique_lock slot_lock(slot->mu);
  if (!slot->tried) {
    slot->tried = true;
    try {
      slot->ro = open_store_ro(path, tag_, options_, tables_, stop);
    } catch (...) {
      slot->failure = std::current_exception();
    }
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  if (!slot->ro) return std::nullopt;
  StoreBounds& bounds = *slot->ro->bounds;
  const Budget budget = slot->kept && slot->read ? Budget::Continued : Budget::Renewed;
  slot->read = true;
  bounds.begin_read(std::move(stop), budget);
  if (auto spent = bounds.cut_short(); spent && budget == Budget::Continued) throw BoundsSpent(std::move(*spent));
  if (use == LeaseFor::Session && slot->kept && !slot->indexed) {
    slot->indexed = true;
    try {
      // Where a look-up cannot be given an index, each session's read scans the table:
      // as long as those scans fit the store's budget, the store is read so.
      std::vector<const KeyColumn*> scanned;
      std::optional<Error> why;
      for (const KeyColumn& key : lookups_) {
        auto unindexed = index_lookup(*slot->ro, key);
        if (!unindexed) continue;
        scanned.push_back(&key);
        if (!why) why = std::move(unindexed);
      }
      if (why && !scans_fit(*slot->ro, scanned)) throw std::move(*why);
    } catch (const std::exception& e) {
      // Every later read of the store in this scan fails at once with the same reason.
      slot->failure = std::make_exception_ptr(BoundsSpent(error_chain(e)));
      slot->ro.reset();
      std::rethrow_exception(slot->failure);
    }
  }
  return StoreLease(std::move(slot), std::move(slot_lock));
}

StoreLease lease_or_throw(StoreHandles& stores, const std::string& path, const std::string& what) {
  auto lease = [&] {
    try {
      return stores.lease(path, LeaseFor::Session);
    } catch (const BoundsSpent&) {
      throw;  // the store opened: what it says is the whole reason
    } catch (const std::exception& e) {
      throw Error(error_chain(e)).wrap(what);
    }
  }();
  if (!lease) throw Error(what);
  return std::move(*lease);
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool has_column(sql::Connection& conn, const std::string& table, const std::string& column) {
  try {
    sql::Statement st = conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    st.bind(1, table).bind(2, column);
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

std::string valid_text(const sql::Statement& st, int col) { return utf8::to_valid(st.strict_text(col)); }

std::optional<std::string> valid_opt_text(const sql::Statement& st, int col) {
  auto v = opt_text_bytes(st, col);
  if (v) *v = utf8::to_valid(*v);
  return v;
}

std::optional<std::string> opt_text_bytes(const sql::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return std::string(st.text_view(col));
}

std::optional<int64_t> valid_opt_int64(const sql::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return st.int64(col);
}

std::optional<double> valid_opt_number(const sql::Statement& st, int col) {
  const int type = st.column_type(col);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
  return st.real(col);
}

std::optional<int64_t> valid_count(const sql::Statement& st, int col) {
  const auto v = valid_opt_int64(st, col);
  return v && *v >= 0 ? v : std::nullopt;
}

void report_unreadable_rows(const std::string& store_path, const std::vector<UnreadableRow>& rows,
                            ListingReport& report) {
  for (const auto& row : rows) {
    if (row.id) {
      report.unreadable(store_session_path(utf8::to_valid(store_path), *row.id), row.error);
    } else {
      report.skipped_row();
    }
  }
}


int64_t db_cache_stamp(const std::string& path) {
  const auto stamp_of = [](const std::string& p) -> int64_t {
    const auto info = fs::file_info(p, fs::Follow::Links);
    return info ? info->mtime_ms : 0;
  };
  return std::max(stamp_of(path), stamp_of(path + "-wal"));
}

}  // namespace lirn
