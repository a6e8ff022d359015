#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lirn/util/error.hpp"

// A thin RAII layer over the SQLite C API. Every failure throws lirn::Error whose
// message is SQLite's own text (sqlite3_errmsg), so callers pass it on unchanged.
namespace lirn::sql {

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

// Throws the connection's current error (or sqlite3_errstr(rc) without a connection).
[[noreturn]] void throw_sqlite(sqlite3* db, int rc);

class Statement;

// Owns one sqlite3 connection. Move-only; closing happens in close() or the destructor.
class Connection {
 public:
  Connection() = default;
  // Opens `path` as a plain file name (never a URI), through the registered VFS named
  // `vfs` (SQLite's default when null).
  static Connection open(const std::string& path, OpenMode mode, const char* vfs = nullptr);
  // Opens the file at `path` read-only as one that nothing changes: no lock is taken and
  // nothing is created beside it (no "-wal" or "-shm"), and a write-ahead log beside it
  // is not read. For a database no one has open; one written meanwhile may read as damaged.
  static Connection open_immutable(const std::string& path);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that return no rows worth reading.
  void exec(const std::string& sql);
  // Prepares a new statement, owned by the caller.
  Statement prepare(std::string_view sql);
  // A statement cached by its SQL text, reset and with its bindings cleared. The
  // cache keeps the kStatementCacheSize statements used last and finalizes the least
  // recently used one beyond them, so SQL shaped by requests cannot grow it without
  // bound; a statement that is being stepped is never evicted. The reference stays
  // valid while fewer than kStatementCacheSize other SQL texts have been used on the
  // connection since; it must not be held across another use of the same SQL text.
  Statement& cached(const std::string& sql);
  // The number of statements the cache holds now.
  size_t cached_count() const { return cache_.size(); }
  // Calls `watch` with the text of each statement prepared on this connection from now
  // on (cached ones included, the watch's own excepted), before any of its steps; what
  // it throws fails that prepare. An empty one ends the watching.
  void watch_prepares(std::function<void(std::string_view sql)> watch) { watch_ = std::move(watch); }

  void busy_timeout(int ms);
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

 private:
  struct CachedStatement {
    std::string sql;
    std::unique_ptr<Statement> stmt;
  };
  using CacheList = std::list<CachedStatement>;  // most recently used first

  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  CacheList cache_;
  std::unordered_map<std::string_view, CacheList::iterator> cache_index_;  // keys view into cache_
  std::function<void(std::string_view)> watch_;
};

// How many prepared statements a connection's cache keeps.
inline constexpr size_t kStatementCacheSize = 48;

// A typed value to bind. std::nullopt binds NULL.
struct Blob {
  const void* data;
  size_t size;
};

// A dynamically typed parameter, for statements whose clauses are assembled at run time.
using Value = std::variant<std::nullopt_t, int64_t, double, std::string>;

// Owns one prepared statement. Bind with 1-based indexes, read columns 0-based.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, Blob v);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const Value& v);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, std::nullopt);
  }
  // Binds each argument in order from index 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // Advances: true when a row is available, false when done.
  bool step();
  // Steps to completion, ignoring rows.
  void run();
  void reset();
  void clear_bindings();

  int column_count() const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }

  // Lenient reads, with SQLite's own conversions (NULL reads as 0 / "").
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string_view text_view(int col) const;  // valid until the next step/reset
  std::vector<unsigned char> blob(int col) const;
  std::optional<int64_t> opt_int64(int col) const;
  std::optional<std::string> opt_text(int col) const;

  // Strict reads: throw when the value is NULL or of another storage class.
  int64_t strict_int64(int col) const;
  std::string strict_text(int col) const;
  // Strict optional reads: NULL is absent; another storage class throws.
  std::optional<int64_t> strict_opt_int64(int col) const;
  std::optional<std::string> strict_opt_text(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when it leaves scope, so a cached statement never stays busy.
class ResetGuard {
 public:
  explicit ResetGuard(Statement& s) : s_(s) {}
  ~ResetGuard() { sqlite3_reset(s_.handle()); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  Statement& s_;
};

enum class Begin { Deferred, Immediate };

// A transaction that rolls back unless commit() succeeded.
class Transaction {
 public:
  Transaction(Connection& conn, Begin mode);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// A savepoint inside an outer transaction: rolled back to (and released) unless released.
class Savepoint {
 public:
  Savepoint(Connection& conn, std::string name);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release();

 private:
  Connection& conn_;
  std::string name_;
  bool done_ = false;
};

}  // namespace lirn::sql
