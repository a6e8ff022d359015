#include "lirn/adapters/store_bounds.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// SQLite calls the progress handler every this many steps: a stop is seen within a
// millisecond, and the handler costs nothing beside the steps.
constexpr int kStepsPerTick = 1000;
// Reading every row of a table, sorting or grouping it, takes well under two steps per
// byte of the file even for the densest rows; a read gets many times that.
constexpr int64_t kStepsPerByte = 64;
// A millisecond or two of steps: the smallest store's reads, schema look-ups included,
// take a few thousand.
constexpr int64_t kStepFloor = int64_t{1} << 20;
constexpr int64_t kTempPerByte = 4;
constexpr int64_t kTempFloor = int64_t{64} << 20;

constexpr int kTempFlags =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

int64_t saturating_add(int64_t floor, int64_t per_byte, int64_t bytes) {
  const int64_t n = std::max<int64_t>(bytes, 0);
  if (n > (INT64_MAX - floor) / per_byte) return INT64_MAX;
  return floor + per_byte * n;
}

}  // namespace

int64_t store_step_budget(int64_t store_bytes) { return saturating_add(kStepFloor, kStepsPerByte, store_bytes); }

int64_t store_temp_budget(int64_t store_bytes) { return saturating_add(kTempFloor, kTempPerByte, store_bytes); }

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
        owner.cut_ = StoreBounds::Cut::TempSpace;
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
};

StoreBounds::StoreBounds(int64_t store_bytes)
    : store_bytes_(store_bytes),
      tick_budget_(store_step_budget(store_bytes) / kStepsPerTick),
      temp_budget_(store_temp_budget(store_bytes)),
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

void StoreBounds::apply(sqlite3* db) {
  // What the store's schema holds runs only as far as a plain read needs: no view is
  // expanded (a view in a table's place is refused before this anyway), and no function
  // with side effects or virtual table the schema names runs from it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxStoreValueBytes);
  // Temporary tables and sorts go to files, which this VFS counts, never to memory.
  sqlite3_exec(db, "PRAGMA temp_store = FILE", nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db, kStepsPerTick, StoreBoundsVfs::progress, this);
}

void StoreBounds::begin_read(StopCheck stop) {
  stop_ = std::move(stop);
  ticks_ = 0;
  cut_ = Cut::None;
}

bool StoreBounds::tick() {
  if (stop_ && stop_()) {
    cut_ = Cut::Stopped;
    return true;
  }
  if (++ticks_ > tick_budget_) {
    cut_ = Cut::Steps;
    return true;
  }
  return false;
}

std::optional<std::string> StoreBounds::cut_short() const {
  const auto size = fs::size_text(static_cast<uint64_t>(std::max<int64_t>(store_bytes_, 0)));
  switch (cut_.load()) {
    case Cut::None: return std::nullopt;
    case Cut::Stopped: return "the read was stopped";
    case Cut::Steps:
      return fmt::format("reading it took more than {} steps, more than any store of {} needs",
                         store_step_budget(store_bytes_), size);
    case Cut::TempSpace:
      return fmt::format("reading it needed more than {} of temporary files, more than any store of {} needs",
                         fs::size_text(static_cast<uint64_t>(temp_budget_)), size);
  }
  return std::nullopt;
}

}  // namespace lirn
