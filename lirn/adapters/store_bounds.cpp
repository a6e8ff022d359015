#include "lirn/adapters/store_bounds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <exception>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {
namespace {

// SQLite calls the progress handler every this many steps: a stop is seen within a
// millisecond, and the handler costs nothing beside the steps.
constexpr int kStepsPerTick = 1000;
// Reading every row of a table, sorting or grouping it, takes well under two steps per
// byte of the file even for the densest rows; the reads of a store get many times that.
constexpr int64_t kStepsPerByte = 64;
// A millisecond or two of steps: the smallest store's reads, schema look-ups included,
// take a few thousand.
constexpr int64_t kStepFloor = int64_t{1} << 20;
constexpr int64_t kTempPerByte = 4;
constexpr int64_t kTempFloor = int64_t{64} << 20;
// Every value a store holds read once takes its own size (half again for text stored
// as UTF-16 and read as UTF-8); a read never needs a value twice.
constexpr int64_t kValuesPerByte = 4;
constexpr int64_t kValueFloor = int64_t{64} << 20;
// A file in more pieces than this is measured by its blocks, not piece by piece.
constexpr int kMaxExtents = 1 << 16;

constexpr int kTempFlags =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

int64_t saturating_add(int64_t floor, int64_t per_byte, int64_t bytes) {
  const int64_t n = std::max<int64_t>(bytes, 0);
  if (n > (INT64_MAX - floor) / per_byte) return INT64_MAX;
  return floor + per_byte * n;
}

// The bytes of data the regular file at `path` has, as far as its length reaches: the
// holes of a sparse file do not count. Where the file system cannot tell holes, or the
// file is in very many pieces, its allocated blocks stand in (a compressed file system
// tells holes, and its files' data counts whole though their blocks are fewer).
int64_t data_bytes(const std::string& path) {
  const fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const int64_t size = st.st_size;
  const int64_t allocated = std::min<int64_t>(size, int64_t{st.st_blocks} * 512);
  int64_t data = 0;
  off_t at = 0;
  for (int extents = 0; at < size; ++extents) {
    if (extents == kMaxExtents) return allocated;
    const off_t begin = ::lseek(fd.get(), at, SEEK_DATA);
    if (begin < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return allocated;
    }
    const off_t end = ::lseek(fd.get(), begin, SEEK_HOLE);
    if (end < begin) return allocated;
    data += std::min<int64_t>(end, size) - begin;
    at = end;
  }
  return std::min(data, size);
}

std::string lower(std::string_view name) {
  std::string out(name);
  // SQLite compares names without regard to ASCII case only.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

int64_t held_store_bytes(const std::string& path, std::optional<int64_t> page_bytes) {
  int64_t db = data_bytes(path);
  if (page_bytes && *page_bytes >= 0) db = std::min(db, *page_bytes);
  return db + data_bytes(path + "-wal");
}

int64_t store_step_budget(int64_t held_bytes) { return saturating_add(kStepFloor, kStepsPerByte, held_bytes); }

int64_t store_temp_budget(int64_t held_bytes) { return saturating_add(kTempFloor, kTempPerByte, held_bytes); }

int64_t store_value_budget(int64_t held_bytes) { return saturating_add(kValueFloor, kValuesPerByte, held_bytes); }

// A temporary file of a bounded connection: the real VFS's file lies right behind it.
struct StoreBounds::TempFile {
  sqlite3_file base;
  StoreBounds* owner;
  sqlite3_int64 size;  // the bytes counted against the owner's temporary budget

  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};


// The VFS of a bounded connection: the real one, with the temporary files counted.
struct StoreBoundsVfs {
  using TempFile = StoreBounds::TempFile;
  // The real file behind it keeps the alignment SQLite gives the whole.
  static_assert(sizeof(TempFile) % alignof(sqlite3_int64) == 0);

  static TempFile* temp(sqlite3_file* f) { return reinterpret_cast<TempFile*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return temp(f)->real(); }
  static sqlite3_vfs* real(sqlite3_vfs* vfs) { return static_cast<StoreBounds*>(vfs->pAppData)->real_; }

  static int close(sqlite3_file* f) {
    TempFile* t = temp(f);
    t->owner->temp_bytes_ -= t->size;
    t->size = 0;
    return t->real()->pMethods->xClose(t->real());
  }
  static int read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), buf, amount, offset);
  }
  static int write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    TempFile* t = temp(f);
    const sqlite3_int64 end = offset + amount;
    if (end > t->size) {
      StoreBounds& owner = *t->owner;
      const sqlite3_int64 growth = end - t->size;
      if (owner.temp_bytes_ + growth > owner.temp_budget_) {
        owner.cut(StoreBounds::Cut::TempSpace);
        return SQLITE_FULL;
      }
      owner.temp_bytes_ += growth;
      t->size = end;
    }
    return t->real()->pMethods->xWrite(t->real(), buf, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    TempFile* t = temp(f);
    if (size < t->size) {
      t->owner->temp_bytes_ -= t->size - size;
      t->size = size;
    }
    return t->real()->pMethods->xTruncate(t->real(), size);
  }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    // A size hint would let the real file grow on disk past what is counted; it is only a hint.
    if (op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_NOTFOUND;
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

  static constexpr sqlite3_io_methods kTempMethods = {
      1, close, read, write, truncate, sync, file_size, lock, unlock, reserved, file_control, sector_size, device,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    StoreBounds* owner = static_cast<StoreBounds*>(vfs->pAppData);
    sqlite3_vfs* under = owner->real_;
    // The store and its companions are the real VFS's own files, in the same memory.
    if ((flags & kTempFlags) == 0) return under->xOpen(under, name, file, flags, out_flags);
    TempFile* t = temp(file);
    t->base.pMethods = nullptr;
    t->owner = owner;
    t->size = 0;
    const int rc = under->xOpen(under, name, t->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
      if (t->real()->pMethods != nullptr) t->real()->pMethods->xClose(t->real());
      return rc;
    }
    t->base.pMethods = &kTempMethods;
    return SQLITE_OK;
  }

  static int remove(sqlite3_vfs* v, const char* name, int sync_dir) {
    return real(v)->xDelete(real(v), name, sync_dir);
  }
  static int access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real(v)->xAccess(real(v), name, flags, out);
  }
  static int full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return real(v)->xFullPathname(real(v), name, n, out);
  }
  static void* dl_open(sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); }
  static void dl_error(sqlite3_vfs* v, int n, char* out) { real(v)->xDlError(real(v), n, out); }
  static void (*dl_sym(sqlite3_vfs* v, void* handle, const char* symbol))(void) {
    return real(v)->xDlSym(real(v), handle, symbol);
  }
  static void dl_close(sqlite3_vfs* v, void* handle) { real(v)->xDlClose(real(v), handle); }
  static int randomness(sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); }
  static int sleep(sqlite3_vfs* v, int micros) { return real(v)->xSleep(real(v), micros); }
  static int current_time(sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); }
  static int last_error(sqlite3_vfs* v, int n, char* out) { return real(v)->xGetLastError(real(v), n, out); }
  static int current_time_ms(sqlite3_vfs* v, sqlite3_int64* out) {
    return real(v)->xCurrentTimeInt64(real(v), out);
  }

  static int progress(void* bounds) { return static_cast<StoreBounds*>(bounds)->tick() ? 1 : 0; }
  static int busy(void* bounds, int tries) { return static_cast<StoreBounds*>(bounds)->wait_busy(tries) ? 1 : 0; }
  static int row(unsigned type, void* bounds, void* stmt, void*) {
    if (type == SQLITE_TRACE_ROW) static_cast<StoreBounds*>(bounds)->count_row(static_cast<sqlite3_stmt*>(stmt));
    return 0;
  }
  static int authorize(void* bounds, int action, const char* a, const char* b, const char*, const char*) {
    return static_cast<StoreBounds*>(bounds)->authorize(action, a, b);
  }

  // length() as SQLite's own gives it (characters of text up to a NUL, bytes of anything
  // else), with the value it measures counted as one the read returns: a default a store
  // declares once reads as one value per row, of any size.
  static void length(sqlite3_context* ctx, int, sqlite3_value** argv) {
    sqlite3_value* v = argv[0];
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return;
    if ((type == SQLITE_TEXT || type == SQLITE_BLOB) &&
        !static_cast<StoreBounds*>(sqlite3_user_data(ctx))->take_values(sqlite3_value_bytes(v))) {
      sqlite3_result_error(ctx, "the read's values are past its budget", -1);
      return;
    }
    if (type != SQLITE_TEXT) {
      sqlite3_result_int(ctx, sqlite3_value_bytes(v));
      return;
    }
    const unsigned char* z = sqlite3_value_text(v);
    if (z == nullptr) return;
    // A byte from 0xc0 up starts a character with every 0b10xxxxxx byte after it; any
    // other byte is one character, whatever the text's validity.
    int64_t chars = 0;
    while (*z != 0) {
      const unsigned char c = *z++;
      if (c >= 0xc0) {
        while ((*z & 0xc0) == 0x80) ++z;
      }
      ++chars;
    }
    sqlite3_result_int64(ctx, chars);
  }
};

StoreBounds::StoreBounds()
    : tick_budget_(store_step_budget(0) / kStepsPerTick),
      temp_budget_(store_temp_budget(0)),
      value_budget_(store_value_budget(0)),
      name_(fmt::format("lirn-store-{}", fmt::ptr(this))),
      real_(sqlite3_vfs_find(nullptr)) {
  if (real_ == nullptr) throw Error("SQLite has no default VFS");
  vfs_.iVersion = real_->iVersion >= 2 && real_->xCurrentTimeInt64 != nullptr ? 2 : 1;
  vfs_.szOsFile = static_cast<int>(sizeof(TempFile)) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = StoreBoundsVfs::open;
  vfs_.xDelete = StoreBoundsVfs::remove;
  vfs_.xAccess = StoreBoundsVfs::access;
  vfs_.xFullPathname = StoreBoundsVfs::full_pathname;
  vfs_.xDlOpen = StoreBoundsVfs::dl_open;
  vfs_.xDlError = StoreBoundsVfs::dl_error;
  vfs_.xDlSym = StoreBoundsVfs::dl_sym;
  vfs_.xDlClose = StoreBoundsVfs::dl_close;
  vfs_.xRandomness = StoreBoundsVfs::randomness;
  vfs_.xSleep = StoreBoundsVfs::sleep;
  vfs_.xCurrentTime = StoreBoundsVfs::current_time;
  vfs_.xGetLastError = StoreBoundsVfs::last_error;
  if (vfs_.iVersion >= 2) vfs_.xCurrentTimeInt64 = StoreBoundsVfs::current_time_ms;
  const int rc = sqlite3_vfs_register(&vfs_, 0);
  if (rc != SQLITE_OK) throw Error(fmt::format("cannot register a bounded SQLite VFS: {}", sqlite3_errstr(rc)));
}

StoreBounds::~StoreBounds() { sqlite3_vfs_unregister(&vfs_); }

void StoreBounds::apply(sql::Connection& conn, int busy_ms) {
  sqlite3* db = conn.handle();
  db_ = db;
  busy_ms_ = busy_ms;
  // What the store's schema holds runs only as far as a plain read needs: no view is
  // expanded (a view in a table's place is refused before this anyway), and no function
  // with side effects or virtual table the schema names runs from it.
  const auto turn_off = [db](int option, const char* what) {
    int now = -1;
    if (sqlite3_db_config(db, option, 0, &now) != SQLITE_OK || now != 0) {
      throw Error(fmt::format("SQLite would not turn off {} for it", what));
    }
  };
  turn_off(SQLITE_DBCONFIG_TRUSTED_SCHEMA, "trust in its schema");
  turn_off(SQLITE_DBCONFIG_ENABLE_VIEW, "views");
  // Temporary tables and sorts go to files, which this VFS counts, never to memory.
  const auto in_files = [&conn] {
    conn.exec("PRAGMA temp_store = FILE");
    sql::Statement st = conn.prepare("PRAGMA temp_store");
    return st.step() && st.int64(0) == 1 && !sqlite3_compileoption_used("TEMP_STORE=3");
  };
  if (!with_context("SQLite would not keep its temporary tables in files for it", in_files)) {
    throw Error("SQLite would not keep its temporary tables in files for it");
  }
  if (sqlite3_create_function_v2(db, "length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, this,
                                 StoreBoundsVfs::length, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw Error(fmt::format("SQLite would not count the values length() reads of it: {}", sqlite3_errmsg(db)));
  }
  sqlite3_progress_handler(db, kStepsPerTick, StoreBoundsVfs::progress, this);
  if (sqlite3_busy_handler(db, StoreBoundsVfs::busy, this) != SQLITE_OK ||
      sqlite3_trace_v2(db, SQLITE_TRACE_ROW, StoreBoundsVfs::row, this) != SQLITE_OK ||
      sqlite3_set_authorizer(db, StoreBoundsVfs::authorize, this) != SQLITE_OK) {
    throw Error(fmt::format("SQLite would not watch the reads of it: {}", sqlite3_errmsg(db)));
  }
}

void StoreBounds::fit(sql::Connection& conn, const std::string& path) {
  renew();
  std::optional<int64_t> page_bytes;
  try {
    sql::Statement st = conn.prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    if (st.step() && st.column_type(0) == SQLITE_INTEGER) page_bytes = st.int64(0);
  } catch (const std::exception&) {
    // Not a database, or locked: its files alone size it.
  }
  held_bytes_ = held_store_bytes(path, page_bytes);
  tick_budget_ = store_step_budget(held_bytes_) / kStepsPerTick;
  temp_budget_ = store_temp_budget(held_bytes_);
  value_budget_ = store_value_budget(held_bytes_);
  renew();
  // Only ordinary tables can have columns computed on read. Listing a virtual table's
  // columns would connect it, which fails for a module or option this SQLite lacks; no
  // such table may decide whether the tables beside it can be read.
  std::vector<std::string> tables;
  try {
    sql::Statement st =
        conn.prepare("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'shadow')");
    while (st.step()) tables.push_back(st.text(0));
  } catch (const std::exception& e) {
    unlisted_ = why_failed(e);
  }
  for (const std::string& table : tables) {
    try {
      sql::Statement st = conn.prepare("SELECT name FROM pragma_table_xinfo(?1, 'main') WHERE hidden = 2");
      st.bind(1, table);
      while (st.step()) computed_.emplace(lower(table), lower(st.text_view(0)));
    } catch (const std::exception& e) {
      // A read could not tell a column of this table computed on read from a stored one.
      unlisted_tables_.insert_or_assign(lower(table), why_failed(e));
      renew();
    }
  }
  renew();
}

std::string StoreBounds::why_failed(const std::exception& e) const {
  if (auto why = cut_short()) return *why;
  return e.what();
}

void StoreBounds::begin_read(StopCheck stop, Budget budget) {
  stop_ = std::move(stop);
  if (budget == Budget::Renewed) renew();
}

void StoreBounds::renew() {
  ticks_ = 0;
  value_bytes_ = 0;
  cut_ = Cut::None;
}

bool StoreBounds::wait_busy(int tries) {
  if (stop_ && stop_()) {
    cut(Cut::Stopped);
    return false;
  }
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (tries == 0) busy_since_ = now;
  const auto left = milliseconds(busy_ms_) - duration_cast<milliseconds>(now - busy_since_);
  if (left <= milliseconds(0)) {
    // A lock held this long is held for a while yet: the scan's later reads of the store
    // fail at once instead of each waiting it out again.
    cut(Cut::Locked);
    return false;
  }
  // Short naps, so that a stop is seen within a few milliseconds.
  std::this_thread::sleep_for(std::min(left, milliseconds(5)));
  return true;
}

void StoreBounds::cut(Cut why) {
  Cut none = Cut::None;
  cut_.compare_exchange_strong(none, why);  // the first cause is the one to name
}

int64_t StoreBounds::steps_left() const { return std::max<int64_t>(tick_budget_ - ticks_, 0) * kStepsPerTick; }

bool StoreBounds::tick() {
  if (stop_ && stop_()) {
    cut(Cut::Stopped);
    return true;
  }
  if (++ticks_ > tick_budget_) {
    cut(Cut::Steps);
    return true;
  }
  return cut_ == Cut::Values;
}

void StoreBounds::count_row(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  int64_t bytes = 0;
  for (int i = 0; i < columns; ++i) {
    const int type = sqlite3_column_type(stmt, i);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) bytes += sqlite3_column_bytes(stmt, i);
  }
  // The row at hand still reaches the caller; the next step of any statement fails.
  if (!take_values(bytes)) sqlite3_interrupt(db_);
}

bool StoreBounds::take_values(int64_t bytes) {
  value_bytes_ += bytes;
  if (value_bytes_ <= value_budget_) return true;
  cut(Cut::Values);
  return false;
}

int StoreBounds::authorize(int action, const char* table, const char* column) {
  if (action != SQLITE_READ || table == nullptr || column == nullptr) return SQLITE_OK;
  if (unlisted_) {
    refused_ = fmt::format("its columns computed on read could not be listed: {}", *unlisted_);
  } else if (const auto it = unlisted_tables_.find(lower(table)); it != unlisted_tables_.end()) {
    refused_ = fmt::format("the columns of \"{}\" computed on read could not be listed: {}", table, it->second);
  } else if (computed_.contains({lower(table), lower(column)})) {
    refused_ = fmt::format("\"{}\".\"{}\" is computed on read, not stored", table, column);
  } else {
    return SQLITE_OK;
  }
  cut(Cut::Computed);
  return SQLITE_DENY;
}

std::optional<std::string> StoreBounds::cut_short() const {
  const auto size = fs::size_text(static_cast<uint64_t>(std::max<int64_t>(held_bytes_, 0)));
  switch (cut_.load()) {
    case Cut::None: return std::nullopt;
    case Cut::Stopped: return "the read was stopped";
    case Cut::Steps:
      return fmt::format("reading it took more than {} steps, more than any store of {} needs",
                         store_step_budget(held_bytes_), size);
    case Cut::TempSpace:
      return fmt::format("reading it needed more than {} of temporary files, more than any store of {} needs",
                         fs::size_text(static_cast<uint64_t>(temp_budget_)), size);
    case Cut::Values:
      return fmt::format("reading it gave more than {} of values, more than any store of {} holds",
                         fs::size_text(static_cast<uint64_t>(value_budget_)), size);
    case Cut::Computed: return refused_;
    case Cut::Locked: return fmt::format("another program kept it locked for more than {} ms", busy_ms_);
  }
  return std::nullopt;
}

}  // namespace lirn
