#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The bounds under which a foreign SQLite store is read. A store is another program's
// file, and a damaged or hostile one can make a query endless (a view over a recursive
// row source) or make it fill the disk with temporary files; every read of such a
// store ends within bounds that grow with the store's size, so that a real store of any
// size is still read whole.
namespace lirn {

// Asked during a scan's store reads whether the scan was told to stop. Called from any
// thread of the scan, also from inside SQLite's step, so it must be cheap and safe to
// call concurrently; empty means never.
using StopCheck = std::function<bool()>;

// The largest text or blob value of a foreign store that is read; a read that meets a
// larger one fails. Inline images and long tool outputs stay far below it, while a
// read, with the copies parsing makes, stays within a few hundred megabytes.
inline constexpr int kMaxStoreValueBytes = 64 << 20;

// The SQLite steps one read (one lease) of a store of `store_bytes` bytes may take: a
// floor that the smallest store never comes near, and many times the steps per byte
// that reading every row of a table takes, whatever its shape.
int64_t store_step_budget(int64_t store_bytes);
// The bytes of temporary files that one connection to a store of `store_bytes` bytes
// may hold at once: sorting or indexing all its rows needs about the store's size.
int64_t store_temp_budget(int64_t store_bytes);

// The bounds of one read-only connection to a foreign store: SQLite's own limits and
// switches, a step budget and a stop check seen by its progress handler, and a VFS of
// its own that caps its temporary files. Open the connection through vfs_name(), then
// apply(); close it before this goes. Neither copyable nor movable: SQLite holds its
// address. A connection is used by one thread at a time, as its bounds are.
class StoreBounds {
 public:
  explicit StoreBounds(int64_t store_bytes);
  ~StoreBounds();
  StoreBounds(const StoreBounds&) = delete;
  StoreBounds& operator=(const StoreBounds&) = delete;

  const char* vfs_name() const { return name_.c_str(); }
  // Sets the limits, switches and progress handler on `db`, opened through vfs_name().
  void apply(sqlite3* db);
  // A read begins: its step budget is whole again, and `stop` ends it when it says so.
  void begin_read(StopCheck stop);
  // Why the last read was cut short by these bounds; absent when it was not.
  std::optional<std::string> cut_short() const;

 private:
  enum class Cut { None, Steps, TempSpace, Stopped };
  struct TempFile;
  friend struct StoreBoundsVfs;

  bool tick();

  int64_t store_bytes_;
  int64_t tick_budget_;
  int64_t temp_budget_;
  int64_t ticks_ = 0;
  std::atomic<int64_t> temp_bytes_{0};
  std::atomic<Cut> cut_{Cut::None};
  StopCheck stop_;
  std::string name_;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
};

}  // namespace lirn
