#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/store_bounds.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "lirn/util/utf8.hpp"

// Read-only access to SQLite stores that other programs own and may be writing.
namespace lirn {

// Owns a private temporary folder, and the descriptor of its lock when it has one; the
// destructor removes the folder with its contents (errors ignored), then lets the lock
// go. Move-only.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string dir, fs::Fd lock = {}) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  TempDirGuard(TempDirGuard&& o) noexcept
      : dir_(std::exchange(o.dir_, std::string())), lock_(std::move(o.lock_)) {}
  TempDirGuard& operator=(TempDirGuard&& o) noexcept;
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard();
  const std::string& dir() const { return dir_; }

 private:
  void remove() noexcept;
  std::string dir_;
  fs::Fd lock_;
};

// A read-only connection to a foreign store, the bounds it reads under, and the guard
// of the temporary copy it reads when the store could not be read in place. Members are
// declared so that the connection closes before its bounds and its copy go.
struct SqliteRo {
  SqliteRo(sql::Connection c, std::unique_ptr<StoreBounds> b, std::optional<TempDirGuard> t)
      : temp(std::move(t)), bounds(std::move(b)), conn(std::move(c)) {}
  SqliteRo(SqliteRo&&) noexcept = default;
  SqliteRo& operator=(SqliteRo&& o) noexcept {
    conn = std::move(o.conn);  // closes the old connection before its bounds and copy go
    bounds = std::move(o.bounds);
    temp = std::move(o.temp);
    return *this;
  }

  std::optional<TempDirGuard> temp;
  std::unique_ptr<StoreBounds> bounds;
  sql::Connection conn;
};

// A column a reader looks a table's rows up by, one session at a time.
struct KeyColumn {
  std::string table;
  std::string column;
};

// How foreign stores are opened.
struct StoreOpenOptions {
  // How long a read waits for another program's lock before the store is copied.
  int busy_timeout_ms = 5000;
};

// Opens the store at `path` read-only, under the bounds of a StoreBounds sized from its
// files. When it cannot be opened or queried in place (locked, or its folder
// unwritable), reads a private copy in a new folder "<tmp>/lirn-<tag>-<pid>-XXXXXX"
// (mode 0700, locked while the copy lives) instead; `tag` is a fixed plain name of the
// caller's store. Absent when nothing
// is at `path`, or (within a ConfinedReads scope) when it leads out of the scope's
// folder; throws lirn::Error saying why a store that is there cannot be read, also when
// one of `tables` (the tables the caller reads) is there as something else than a
// table: a view or a virtual table runs what the store says. `stop` ends the wait for a
// lock and the first reads. Hold the result only while reading.
std::optional<SqliteRo> open_store_ro(const std::string& path, const std::string& tag,
                                      const StoreOpenOptions& options = {},
                                      const std::vector<std::string>& tables = {}, const StopCheck& stop = {});

// Removes from the temporary folder the store copies of processes no longer running
// (killed while they read one, say): folders named as open_store_ro names them with the
// tag of one of Lirn's store readers, this user's and private, whose process is gone and
// whose lock nobody holds, holding only the copy and its SQLite companions ("-wal",
// "-shm", "-journal"), each a file of this user's. Any other folder stays whole, and a
// link is never followed. Errors are ignored.
void remove_dead_copies();

struct StoreSlot;

// Exclusive use of one open store, shared with later leases of the same scan.
class StoreLease {
 public:
  StoreLease(StoreLease&&) noexcept = default;
  StoreLease& operator=(StoreLease&&) = delete;  // would drop a slot while holding its lock
  ~StoreLease();

  sql::Connection& conn() const;
  // True when the connection reads a private copy of the store.
  bool copied() const;
  // What `read` (a callable taking sql::Connection&) gives. When the store's bounds cut
  // the read short, throws lirn::Error saying which bound did, also when `read` itself
  // went on with what it had: a read cut short never passes for a whole one.
  template <class Read>
  auto read(Read&& f) const -> decltype(f(conn()));
  // Why the store's bounds cut the current read short; absent when they did not.
  std::optional<std::string> cut_short() const;
  // Gives every look-up of `keys` an index search on this connection, as a scan's session
  // reads get one (see StoreHandles); false when one of them cannot have it. Throws the
  // bound that cut the work short.
  bool search_by(const std::vector<KeyColumn>& keys) const;

 private:
  friend class StoreHandles;
  StoreLease(std::shared_ptr<StoreSlot> slot, std::unique_lock<std::mutex> lock);
  std::shared_ptr<StoreSlot> slot_;
  std::unique_lock<std::mutex> lock_;  // released before slot_ goes
};

// Thrown for a store that opened but that the scan under way may read no further: its
// budgets are spent, or the temporary index its look-ups need could not be made. What
// it says is the whole reason, with nothing about opening the store above it.
class BoundsSpent : public Error {
 public:
  using Error::Error;
};

// Whether a lease serves a read of a whole listing or of one session's rows.
enum class LeaseFor { Listing, Session };

// The foreign stores one adapter reads. Between begin_scan() and end_scan() each store
// is opened (or copied) once and shared by every lease, so a locked store costs one
// busy wait and one copy per scan, its outcome (absent, or why it is unreadable) holds
// for the whole scan, and all its reads share one set of budgets. A scan begun within
// another goes on with it until the outer one ends. Outside a scan every lease opens
// the store afresh. Thread-safe; a thread holding a lease must not ask for another
// lease of that store.
class StoreHandles {
 public:
  // `tables`: the tables the caller reads from each store (see open_store_ro).
  // `lookups`: the columns its reads of one session look rows up by; within a scan, one
  // the store's planner would not search an index for is made to search one: the store's
  // own, whatever its statistics say, else that of a temporary copy, so that reading
  // every session of a store takes time about linear in its size. Where that copy cannot
  // be made (no room for it), each session is read by scans of the table as long as
  // those scans fit the store's step budget; where they would not, the scan reads none of
  // the store's sessions, each failing at once with why.
  explicit StoreHandles(std::string tag, StoreOpenOptions options = {}, std::vector<std::string> tables = {},
                        std::vector<KeyColumn> lookups = {});
  StoreHandles(const StoreHandles&) = delete;
  StoreHandles& operator=(const StoreHandles&) = delete;

  // Every read of the scan ends, even inside SQLite, once `stop` says so; within a scan
  // already begun, the stop given first stands.
  void begin_scan(StopCheck stop = {});
  // Drops the stores kept for the scan once the outermost one ends; a copy goes when its
  // last lease ends.
  void end_scan();
  // The scan under way, told apart from every earlier one of these stores; 0 outside a scan.
  uint64_t scan() const;
  // The store at `path`, as open_store_ro gives it: absent when nothing is there;
  // throws lirn::Error saying why a store that is there cannot be read, and BoundsSpent
  // when the scan's earlier reads of it spent its budgets.
  std::optional<StoreLease> lease(const std::string& path, LeaseFor use = LeaseFor::Listing);
  const StoreOpenOptions& options() const { return options_; }
  // The columns the reads of one session look rows up by.
  const std::vector<KeyColumn>& lookups() const { return lookups_; }

 private:
  std::string tag_;
  StoreOpenOptions options_;
  std::vector<std::string> tables_;
  std::vector<KeyColumn> lookups_;
  mutable std::mutex mu_;
  int depth_ = 0;  // scans begun and not yet ended; the outermost one counts
  uint64_t scan_ = 0;
  uint64_t scans_ = 0;
  StopCheck stop_;
  std::map<std::string, std::shared_ptr<StoreSlot>> kept_;
};

// The store at `path` for reading one session. Throws lirn::Error `what` when there is
// none, with the reason below it when the store is there but cannot be read, and
// BoundsSpent, not under `what`, when it opened but the scan spent its budgets.
StoreLease lease_or_throw(StoreHandles& stores, const std::string& path, const std::string& what);

template <class Read>
auto StoreLease::read(Read&& f) const -> decltype(f(conn())) {
  const auto whole = [this] {
    if (auto why = cut_short()) throw Error(std::move(*why));
  };
  try {
    if constexpr (std::is_void_v<decltype(f(conn()))>) {
      f(conn());
      whole();
    } else {
      auto out = f(conn());
      whole();
      return out;
    }
  } catch (const std::exception&) {
    whole();
    throw;
  }
}


// What `read` (a callable giving a std::optional) gives; absent when it throws, for the
// readers of a store that leave reporting its failure to the listing.
template <class Read>
auto rows_or_none(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `name` quoted as an SQL identifier.
std::string sql_name(std::string_view name);

// Whether `table` of the store has `column`; any failure counts as no.
bool has_column(sql::Connection& conn, const std::string& table, const std::string& column);

// The text of the required column `col`, made valid UTF-8 (a foreign store may hold any
// bytes); throws lirn::Error for NULL or another type.
std::string valid_text(const sql::Statement& st, int col);

// Optional columns. A foreign store may hold a value of another type than its column
// is for; such a value says nothing, as NULL does, so that it costs its row nothing else.

// The text of column `col`, made valid UTF-8; absent for NULL or another type.
std::optional<std::string> valid_opt_text(const sql::Statement& st, int col);
// The bytes of the text in column `col` as stored, for what is compared or parsed as
// such; absent for NULL or another type.
std::optional<std::string> opt_text_bytes(const sql::Statement& st, int col);
// The integer of column `col`; absent for NULL or another type.
std::optional<int64_t> valid_opt_int64(const sql::Statement& st, int col);
// The number, integer or real, of column `col`; absent for NULL or another type.
std::optional<double> valid_opt_number(const sql::Statement& st, int col);
// The count of column `col`: an integer of 0 or more; absent for anything else.
std::optional<int64_t> valid_count(const sql::Statement& st, int col);

// A listing row that could not be read.
struct UnreadableRow {
  std::optional<std::string> id;  // as stored; none when the id itself could not be read
  std::string error;

  friend bool operator==(const UnreadableRow&, const UnreadableRow&) = default;
};

// The rows of a store's listing query, apart from the rows it could not read.
template <class Row>
struct StoreRows {
  std::vector<Row> rows;
  std::vector<UnreadableRow> unreadable;
};

// Steps through `st`, reading each row with `read` (which throws on a required column of
// an unexpected type). A row `read` refuses is set aside, named by the text id in column
// `id_col` as stored; a store error while stepping throws.
template <class Row, class Read>
StoreRows<Row> read_store_rows(sql::Statement& st, int id_col, Read&& read) {
  StoreRows<Row> out;
  while (st.step()) {
    try {
      out.rows.push_back(read(st));
    } catch (const std::exception& e) {
      UnreadableRow bad{std::nullopt, e.what()};
      if (st.column_type(id_col) == SQLITE_TEXT) bad.id = std::string(st.text_view(id_col));
      out.unreadable.push_back(std::move(bad));
    }
  }
  return out;
}

// Names in `report` each row of the store at `store_path` that could not be read, by
// its store-backed session path ("<store>#<id>"), or as a skipped row without an id.
void report_unreadable_rows(const std::string& store_path, const std::vector<UnreadableRow>& rows,
                            ListingReport& report);

// The rows `read` (a callable giving an optional StoreRows, or an optional pointer to
// one, and throwing when the store cannot be read) gives for a listing of the store at
// `store_path`. The store, or each row, that could not be read is named in `report`;
// absent then and without a store.
template <class Read>
auto listed_rows(const std::string& store_path, ListingReport& report, Read&& read) -> decltype(read()) {
  try {
    auto rows = read();
    if constexpr (requires { (*rows)->unreadable; }) {
      if (rows) report_unreadable_rows(store_path, (*rows)->unreadable, report);
    } else {
      if (rows) report_unreadable_rows(store_path, rows->unreadable, report);
    }
    return rows;
  } catch (const std::exception& e) {
    report.unreadable(utf8::to_valid(store_path), full_text(e));
    return std::nullopt;
  }
}

// The change stamp of a database: the later modification time (epoch ms) of `path`
// and of `path` + "-wal"; a missing file counts as 0.
int64_t db_cache_stamp(const std::string& path);

// A one-entry cache of a value built from a store, rebuilt when the store's stamp
// changes. Thread-safe; the build runs without the lock held, so racing builds both
// run and the later one is kept.
//
// A file's modification time moves in clock ticks, not with every write: a write that
// lands in the same tick as a build leaves the stamp unchanged. So an entry built
// within kRacyMs of its stamp is not served; the next get builds again. Within one
// scan (a `scan` other than 0), an entry that scan built is served whatever the stamp:
// a store an agent is writing is read once per scan, not once per session.
template <class T>
class MtimeCache {
 public:
  // How close to a build a stamp must be for the entry not to be trusted.
  static constexpr int64_t kRacyMs = 50;

  // The cached value when `stamp` equals the cached stamp and the entry is not racy;
  // otherwise runs `build` (a callable giving std::optional<T>; absent or an exception
  // means failure). On success stores (stamp, value) and gives the value; on failure
  // gives absent and keeps the old entry.
  template <class Build>
  std::optional<T> get_or_try_build(int64_t stamp, Build&& build, uint64_t scan = 0) {
    {
      std::lock_guard lock(mu_);
      if (entry_ && ((entry_->stamp == stamp && !entry_->racy) || (scan != 0 && entry_->scan == scan))) {
        return entry_->value;
      }
    }
    const int64_t started = civil::now_ms();
    std::optional<T> built;
    try {
      built = std::forward<Build>(build)();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!built) return std::nullopt;
    std::lock_guard lock(mu_);
    entry_.emplace(Entry{stamp, *built, stamp > started - kRacyMs, scan});
    return built;
  }

  // Forgets the entry: the next get builds anew whatever the stamp.
  void clear() {
    std::lock_guard lock(mu_);
    entry_.reset();
  }

 private:
  struct Entry {
    int64_t stamp;
    T value;
    bool racy;  // built within kRacyMs of its stamp: a write in the same tick may be missing
    uint64_t scan;  // the scan that built it; 0 outside a scan
  };
  std::mutex mu_;
  std::optional<Entry> entry_;
};

// The value `query` (a callable taking sql::Connection&, or the StoreLease holding it,
// and giving T) reads from the store at `path`, cached in `cache` under the store's
// stamp. Absent when nothing is at `path`; throws lirn::Error when the store cannot be
// opened or queried (the cache keeps its old entry).
template <class T, class Query>
std::optional<T> cached_store_read(MtimeCache<T>& cache, StoreHandles& stores, const std::string& path,
                                   Query&& query) {
  std::exception_ptr failure;
  const auto build = [&]() -> std::optional<T> {
    try {
      auto lease = stores.lease(path);
      if (!lease) return std::nullopt;
      if constexpr (std::is_invocable_v<Query&, const StoreLease&>) {
        return lease->read([&](sql::Connection&) { return query(std::as_const(*lease)); });
      } else {
        return lease->read(query);
      }
    } catch (...) {
      failure = std::current_exception();
      return std::nullopt;
    }
  };
  auto value = cache.get_or_try_build(db_cache_stamp(path), build, stores.scan());
  if (failure) std::rethrow_exception(failure);
  return value;
}

}  // namespace lirn
