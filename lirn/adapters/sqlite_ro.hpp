#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lirn/util/sqlite.hpp"

// Read-only access to SQLite stores that other programs own and may be writing.
namespace lirn {

// Owns a private temporary folder; the destructor removes it with its contents
// (errors ignored). Move-only.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string dir) : dir_(std::move(dir)) {}
  TempDirGuard(TempDirGuard&& o) noexcept : dir_(std::exchange(o.dir_, std::string())) {}
  TempDirGuard& operator=(TempDirGuard&& o) noexcept;
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard();
  const std::string& dir() const { return dir_; }

 private:
  void remove() noexcept;
  std::string dir_;
};

// A read-only connection to a foreign store, and the guard of the temporary copy it
// reads when the store could not be read in place. Members are declared so that the
// connection closes before the copy is removed.
struct SqliteRo {
  SqliteRo(sql::Connection c, std::optional<TempDirGuard> t) : temp(std::move(t)), conn(std::move(c)) {}
  SqliteRo(SqliteRo&&) noexcept = default;
  SqliteRo& operator=(SqliteRo&& o) noexcept {
    conn = std::move(o.conn);  // closes the old connection before its copy goes
    temp = std::move(o.temp);
    return *this;
  }

  std::optional<TempDirGuard> temp;
  sql::Connection conn;
};

// Opens the database at `path` read-only (5 s busy timeout). When it cannot be opened
// or queried in place, reads a private copy in "<tmp>/lirn-<tag>-<pid>" instead (`tag`
// is a fixed name of the caller's store). Absent when `path` is not a regular file or
// no copy could be opened; nothing is reported. Hold the result only while reading.
std::optional<SqliteRo> open_sqlite_ro(const std::string& path, const std::string& tag);

// The change stamp of a database: the later modification time (epoch ms) of `path`
// and of `path` + "-wal"; a missing file counts as 0.
int64_t db_cache_stamp(const std::string& path);

// A one-entry cache of a value built from a store, rebuilt when the store's stamp
// changes. Thread-safe; the build runs without the lock held, so racing builds both
// run and the later one is kept.
template <class T>
class MtimeCache {
 public:
  // The cached value when `stamp` equals the cached stamp; otherwise runs `build`
  // (a callable giving std::optional<T>; absent or an exception means failure). On
  // success stores (stamp, value) and gives the value; on failure gives absent and
  // keeps the old entry.
  template <class Build>
  std::optional<T> get_or_try_build(int64_t stamp, Build&& build) {
    {
      std::lock_guard lock(mu_);
      if (entry_ && entry_->first == stamp) return entry_->second;
    }
    std::optional<T> built;
    try {
      built = std::forward<Build>(build)();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!built) return std::nullopt;
    std::lock_guard lock(mu_);
    entry_.emplace(stamp, *built);
    return built;
  }

  // Forgets the entry: the next get builds anew whatever the stamp.
  void clear() {
    std::lock_guard lock(mu_);
    entry_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<std::pair<int64_t, T>> entry_;
};

}  // namespace lirn
