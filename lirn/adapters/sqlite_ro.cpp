#include "lirn/adapters/sqlite_ro.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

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
  std::mutex mu;
  bool tried = false;
  std::optional<SqliteRo> ro;      // set when the store was opened
  std::exception_ptr failure;      // set when it is there but could not be read
};

namespace {

// The bytes of the store and of its write-ahead log, which its reads are bounded by.
int64_t store_bytes(const std::string& path) {
  int64_t total = 0;
  for (const std::string& file : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

SqliteRo open_read_only(const std::string& path, int busy_timeout_ms, std::optional<TempDirGuard> temp) {
  auto bounds = std::make_unique<StoreBounds>(store_bytes(path));
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly, bounds->vfs_name());
  bounds->apply(conn.handle());
  conn.busy_timeout(busy_timeout_ms);
  return SqliteRo(std::move(conn), std::move(bounds), std::move(temp));
}

// Opens the store where it is and reads from it once, so that a lock or a missing
// shared-memory file shows now rather than at the caller's first query.
SqliteRo open_in_place(const std::string& path, int busy_timeout_ms) {
  auto ro = open_read_only(path, busy_timeout_ms, std::nullopt);
  ro.bounds->begin_read({});
  auto stmt = ro.conn.prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt.step()) throw Error("the store gave no schema count");
  (void)stmt.int64(0);
  return ro;
}

std::string kind_of_table(const std::string& type) {
  if (type == "view") return "a view";
  if (type == "virtual") return "a virtual table";
  if (type == "shadow") return "a virtual table's shadow table";
  return "\"" + type + "\"";
}

// Refuses a store where one of `tables` is something else than a table. What is
// absent, and a store whose schema cannot be read at all, are the caller's to handle as
// before: its own first read says why.
void check_tables(SqliteRo& ro, const std::vector<std::string>& tables) {
  if (tables.empty()) return;
  std::vector<std::pair<std::string, std::string>> kinds;  // (table, type)
  try {
    ro.bounds->begin_read({});
    sql::Statement st = ro.conn.prepare("SELECT type FROM pragma_table_list(?1) WHERE schema = 'main'");
    for (const std::string& table : tables) {
      st.reset();
      st.bind(1, table);
      while (st.step()) kinds.emplace_back(table, st.text(0));
    }
  } catch (const std::exception&) {
    return;
  }
  for (const auto& [table, type] : kinds) {
    if (type != "table") throw Error(fmt::format("\"{}\" is {}, not a table", table, kind_of_table(type)));
  }
}

void write_all(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    done += static_cast<size_t>(w);
  }
}

// Copies a file of the agent's store; a pipe or device swapped in is refused, never
// waited on. Throws lirn::Error: the source's problem, or the copy's with context.
void copy_agent_file(const std::string& from, const std::string& to) {
  const fs::Fd in = open_agent_file(from);
  fs::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw_errno("copying it to " + to, errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    with_context("copying it to " + to, [&] { write_all(out.get(), buf, static_cast<size_t>(n)); });
  }
  with_context("copying it to " + to, [&] { out.close(); });
}

// A new private folder for one copy. Each copy has its own, so two copies of one
// store, in one process or in two, never share or clobber a folder.
TempDirGuard make_copy_dir(const std::string& tag) {
  // The tag names a folder: it must stay one plain name inside the temporary directory.
  if (tag.empty() || tag.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw Error("invalid store tag \"" + tag + "\"");
  }
  const std::string parent = fs::temp_dir();
  std::error_code ec;
  fs::stdfs::create_directories(parent, ec);
  std::string dir = fs::join(parent, "lirn-" + tag + "-XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) throw_errno("making a copy folder in " + parent, errno);
  return TempDirGuard(std::move(dir));
}

SqliteRo open_copy(const std::string& path, const std::string& tag, const StoreOpenOptions& options) {
  TempDirGuard guard = make_copy_dir(tag);
  const std::string copy = fs::join(guard.dir(), "db.sqlite");
  copy_agent_file(path, copy);
  for (const char* suffix : {"-wal", "-shm"}) {
    try {
      copy_agent_file(path + suffix, copy + suffix);
    } catch (const Error&) {
      // Usually not there; a companion that cannot be copied leaves the copy older.
      ::unlink((copy + suffix).c_str());
    }
  }
  return open_read_only(copy, options.busy_timeout_ms, std::move(guard));
}

// Whether, within a confined scope, a companion of the store (its WAL or shared-memory
// file) is a link. Such a store is read from a copy, whose companions are opened as
// agent files are, inside the scope only: what a link names never reaches SQLite,
// whatever its version makes of linked companions.
bool linked_companion(const std::string& store) {
  if (!reads_confined()) return false;
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    if (::lstat((store + suffix).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& o) noexcept {
  if (this != &o) {
    remove();
    dir_ = std::exchange(o.dir_, std::string());
  }
  return *this;
}

TempDirGuard::~TempDirGuard() { remove(); }

void TempDirGuard::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::stdfs::remove_all(dir_, ec);
  dir_.clear();
}

std::optional<SqliteRo> open_store_ro(const std::string& path, const std::string& tag,
                                      const StoreOpenOptions& options, const std::vector<std::string>& tables) {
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
      ro = open_in_place(*target, options.busy_timeout_ms);
    } catch (const Error&) {
      // Locked, or unreadable in place (a WAL store whose folder we cannot write): a
      // private copy can still be read.
    }
  }
  if (!ro) ro = open_copy(*target, tag, options);
  check_tables(*ro, tables);
  return ro;
}

StoreLease::StoreLease(std::shared_ptr<StoreSlot> slot, std::unique_lock<std::mutex> lock)
    : slot_(std::move(slot)), lock_(std::move(lock)) {}

StoreLease::~StoreLease() = default;

sql::Connection& StoreLease::conn() const { return slot_->ro->conn; }

bool StoreLease::copied() const { return slot_->ro->temp.has_value(); }

std::optional<std::string> StoreLease::cut_short() const { return slot_->ro->bounds->cut_short(); }

StoreHandles::StoreHandles(std::string tag, StoreOpenOptions options, std::vector<std::string> tables)
    : tag_(std::move(tag)), options_(options), tables_(std::move(tables)) {}

void StoreHandles::begin_scan(StopCheck stop) {
  std::lock_guard lock(mu_);
  kept_.clear();
  in_scan_ = true;
  stop_ = std::move(stop);
}

void StoreHandles::end_scan() {
  std::lock_guard lock(mu_);
  kept_.clear();
  in_scan_ = false;
  stop_ = nullptr;
}

std::optional<StoreLease> StoreHandles::lease(const std::string& path) {
  std::shared_ptr<StoreSlot> slot;
  StopCheck stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
    if (in_scan_) {
      auto& kept = kept_[path];
      if (!kept) kept = std::make_shared<StoreSlot>();
      slot = kept;
    } else {
      slot = std::make_shared<StoreSlot>();
    }
  }
  // Opening may wait out a lock; only leases of this store wait behind it.
  std::unique_lock slot_lock(slot->mu);
  if (!slot->tried) {
    slot->tried = true;
    try {
      slot->ro = open_store_ro(path, tag_, options_, tables_);
    } catch (...) {
      slot->failure = std::current_exception();
    }
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  if (!slot->ro) return std::nullopt;
  slot->ro->bounds->begin_read(std::move(stop));
  return StoreLease(std::move(slot), std::move(slot_lock));
}

StoreLease lease_or_throw(StoreHandles& stores, const std::string& path, const std::string& what) {
  auto lease = [&] {
    try {
      return stores.lease(path);
    } catch (const std::exception& e) {
      throw Error(error_chain(e)).wrap(what);
    }
  }();
  if (!lease) throw Error(what);
  return std::move(*lease);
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
