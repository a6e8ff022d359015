#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

// The bounds under which a foreign SQLite store is read. A store is another program's
// file, and a damaged or hostile one can make a query endless (a view over a recursive
// row source), make it fill the disk with temporary files, or make a column computed on
// read build gigabytes from a few bytes; every read of such a store ends within bounds
// that grow with what the store really holds, so that a real store of any size is still
// read whole.
namespace lirn {

namespace sql {
class Connection;
}

// Asked during a scan's store reads whether the scan was told to stop. Called from any
// thread of the scan, also from inside SQLite's step, so it must be cheap and safe to
// call concurrently; empty means never.
using StopCheck = std::function<bool()>;

// The bytes the store file at `path` and its write-ahead log really hold: the data they
// have on disk, never more than their length, and for the database never more than
// `page_bytes` (its page count times its page size) when SQLite could tell them. A
// sparse file, or one padded past its pages, buys nothing. 0 for what is not a file.
int64_t held_store_bytes(const std::string& path, std::optional<int64_t> page_bytes);

// What the reads of a store holding `held_bytes` may take, as a floor that the smallest
// store never comes near and many times what reading every row of every table once
// takes, whatever the rows' shape: SQLite steps, bytes of temporary files held at once,
// and bytes of the values they return.
int64_t store_step_budget(int64_t held_bytes);
int64_t store_temp_budget(int64_t held_bytes);
int64_t store_value_budget(int64_t held_bytes);

// Whether a read starts on whole budgets, or goes on with what earlier reads of the same
// scan left: all the reads of one store in one scan share its budgets, so that no number
// of small reads adds up to more than the store's size allows.
enum class Budget { Renewed, Continued };

// The bounds of one read-only connection to a foreign store: SQLite's own switches, a
// step budget and a stop check seen by its progress handler, a budget of the bytes its
// rows return, an authorizer that refuses columns computed on read, and a VFS of its own
// that caps its temporary files. Open the connection through vfs_name(), apply(), then
// fit() it to the store; close it before this goes. Neither copyable nor movable: SQLite
// holds its address. A connection is used by one thread at a time, as its bounds are.
class StoreBounds {
 public:
  StoreBounds();
  ~StoreBounds();
  StoreBounds(const StoreBounds&) = delete;
  StoreBounds& operator=(const StoreBounds&) = delete;

  const char* vfs_name() const { return name_.c_str(); }
  // Sets the switches and handlers on `conn`, opened through vfs_name(); a read waits up
  // to `busy_ms` for another program's lock, unless the stop says to end first, and a
  // wait that runs out cuts the read short like a spent budget. Throws lirn::Error when
  // SQLite refuses one, since a read without it would not be bounded.
  void apply(sql::Connection& conn, int busy_ms);
  // Sizes the budgets from what the store at `path`, open on `conn`, really holds, and
  // finds the columns computed on read of its ordinary tables, which no read may then
  // take. Until it has run, the budgets are the floor.
  void fit(sql::Connection& conn, const std::string& path);
  // Whether fit() could tell the columns computed on read of every ordinary table. When
  // it could not list the tables, every column read is refused; when it could not list
  // one table's columns, every read of that table.
  bool fitted() const { return !unlisted_ && unlisted_tables_.empty(); }
  // A read begins: with its budgets whole again or going on, and `stop` ends it when it
  // says so.
  void begin_read(StopCheck stop, Budget budget = Budget::Renewed);
  // Why a read was cut short by these bounds since the budgets were last renewed;
  // absent when none was.
  std::optional<std::string> cut_short() const;
  // The steps the budget has left, to the nearest thousand.
  int64_t steps_left() const;

 private:
  enum class Cut { None, Steps, TempSpace, Values, Computed, Stopped, Locked };
  struct TempFile;
  friend struct StoreBoundsVfs;

  bool tick();
  bool wait_busy(int tries);
  void renew();
  void count_row(sqlite3_stmt* stmt);
  // Counts `bytes` of values against the budget; false, and the read cut, once past it.
  bool take_values(int64_t bytes);
  int authorize(int action, const char* table, const char* column);
  void cut(Cut why);
  // What a failed listing of columns says: the bound that cut it short, else its error.
  std::string why_failed(const std::exception& e) const;

  sqlite3* db_ = nullptr;
  int64_t held_bytes_ = 0;
  int64_t tick_budget_;
  int64_t temp_budget_;
  int64_t value_budget_;
  int64_t ticks_ = 0;
  int busy_ms_ = 0;
  std::chrono::steady_clock::time_point busy_since_;
  int64_t value_bytes_ = 0;
  std::atomic<int64_t> temp_bytes_{0};
  std::atomic<Cut> cut_{Cut::None};
  StopCheck stop_;
  // (table, column) in lower case: the columns computed on read.
  std::set<std::pair<std::string, std::string>> computed_;
  // Why the tables could not be listed; every column read is refused then.
  std::optional<std::string> unlisted_;
  // Why the columns of a table (lower case) could not be listed; its reads are refused.
  std::map<std::string, std::string> unlisted_tables_;
  std::string refused_;  // what the authorizer last refused, for cut_short()
  std::string name_;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
};

}  // namespace lirn
