#pragma once

// Test helpers for foreign stores: a writer's lock held on a store, a stopwatch, a
// working folder changed for a while, and the bytes SQLite reads from stores counted.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn::testing {

// What a child process runs (see HoldingChild) to make a private copy of the store at
// `path` and hold it until it is killed: true when it made one.
inline std::function<bool()> store_copy_holder(std::string path, std::string tag) {
  return [path = std::move(path), tag = std::move(tag)] {
    static std::optional<SqliteRo> held;
    held = open_store_ro(path, tag);
    return held && held->temp.has_value();
  };
}

// Holds the exclusive lock of a rollback-journal store, as an agent in the middle of a
// write does: every reader gets "database is locked" once its busy timeout runs out.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) : conn_(sql::Connection::open(path, sql::OpenMode::ReadWrite)) {
    conn_.exec("BEGIN EXCLUSIVE");
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() {
    try {
      conn_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // closing the connection releases the lock as well
    }
  }

 private:
  sql::Connection conn_;
};

// Milliseconds since the watch was made.
class Stopwatch {
 public:
  int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Makes `path` the working folder while the object lives.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }

 private:
  std::filesystem::path previous_;
};

// Counts the bytes SQLite reads from database files (not their journals or temporary
// files) while the object lives, by being the default VFS meanwhile: connections opened
// after it is made are counted. One at a time.
class CountedReads {
 public:
  CountedReads() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_.iVersion = 1;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "lirn-counted-reads";
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int d) { return real(v)->xDelete(real(v), n, d); };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) { return real(v)->xAccess(real(v), n, f, o); };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int k, char* o) {
      return real(v)->xFullPathname(real(v), n, k, o);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) { return real(v)->xDlOpen(real(v), n); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* o) { real(v)->xDlError(real(v), n, o); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* n) { return real(v)->xDlSym(real(v), h, n); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* o) { return real(v)->xRandomness(real(v), n, o); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* o) { return real(v)->xCurrentTime(real(v), o); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* o) { return real(v)->xGetLastError(real(v), n, o); };
    sqlite3_vfs_register(&vfs_, 1);
  }
  CountedReads(const CountedReads&) = delete;
  CountedReads& operator=(const CountedReads&) = delete;
  ~CountedReads() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }

  int64_t bytes() const { return bytes_; }

 private:
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  std::atomic<int64_t> bytes_{0};

  // A database file: the real VFS's file lies right behind it.
  struct File {
    sqlite3_file base;
    CountedReads* owner;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_vfs* real(sqlite3_vfs* v) { return static_cast<CountedReads*>(v->pAppData)->real_; }
  static sqlite3_file* under(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  static int open(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* out) {
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return real(v)->xOpen(real(v), name, file, flags, out);
    File* f = reinterpret_cast<File*>(file);
    f->base.pMethods = nullptr;
    f->owner = static_cast<CountedReads*>(v->pAppData);
    const int rc = real(v)->xOpen(real(v), name, f->real(), flags, out);
    if (rc != SQLITE_OK) {
      if (f->real()->pMethods != nullptr) f->real()->pMethods->xClose(f->real());
      return rc;
    }
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
  }

  static const sqlite3_io_methods kMethods;
};

inline const sqlite3_io_methods CountedReads::kMethods = {
    2,
    [](sqlite3_file* f) { return under(f)->pMethods->xClose(under(f)); },
    [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
      reinterpret_cast<File*>(f)->owner->bytes_ += n;
      return under(f)->pMethods->xRead(under(f), buf, n, at);
    },
    [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
      return under(f)->pMethods->xWrite(under(f), buf, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 n) { return under(f)->pMethods->xTruncate(under(f), n); },
    [](sqlite3_file* f, int flags) { return under(f)->pMethods->xSync(under(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* n) { return under(f)->pMethods->xFileSize(under(f), n); },
    [](sqlite3_file* f, int l) { return under(f)->pMethods->xLock(under(f), l); },
    [](sqlite3_file* f, int l) { return under(f)->pMethods->xUnlock(under(f), l); },
    [](sqlite3_file* f, int* o) { return under(f)->pMethods->xCheckReservedLock(under(f), o); },
    [](sqlite3_file* f, int op, void* a) { return under(f)->pMethods->xFileControl(under(f), op, a); },
    [](sqlite3_file* f) { return under(f)->pMethods->xSectorSize(under(f)); },
    [](sqlite3_file* f) { return under(f)->pMethods->xDeviceCharacteristics(under(f)); },
    [](sqlite3_file* f, int pg, int sz, int w, void volatile** p) {
      return under(f)->pMethods->xShmMap(under(f), pg, sz, w, p);
    },
    [](sqlite3_file* f, int o, int n, int fl) { return under(f)->pMethods->xShmLock(under(f), o, n, fl); },
    [](sqlite3_file* f) { under(f)->pMethods->xShmBarrier(under(f)); },
    [](sqlite3_file* f, int d) { return under(f)->pMethods->xShmUnmap(under(f), d); },
    nullptr,
    nullptr};

}  // namespace lirn::testing
