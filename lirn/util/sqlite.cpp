#include "lirn/util/sqlite.hpp"

#include <utility>

#include <fmt/format.h>

namespace lirn::sql {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

[[noreturn]] void throw_type(sqlite3_stmt* stmt, int col, const char* wanted, int got) {
  const char* name = sqlite3_column_name(stmt, col);
  throw Error(fmt::format("invalid column type {} at index: {}, name: {} (expected {})",
                          storage_class_name(got), col, name ? name : "?", wanted));
}

// The handle an open gave with `rc`, in plain result codes; on failure it is closed and
// why is thrown.
sqlite3* opened(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 0);
  return db;
}

}  // namespace

void throw_sqlite(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) throw Error(sqlite3_errmsg(db));
  throw Error(sqlite3_errstr(rc));
}

Connection Connection::open(const std::string& path, OpenMode mode, const char* vfs) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  // This SQLite is built to read "file:" names as URIs even without SQLITE_OPEN_URI;
  // "./" in front keeps such a relative name an ordinary path.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  return Connection(opened(db, rc));
}

Connection Connection::open_immutable(const std::string& path) {
  // The one way to ask for an immutable file is a URI: the path goes into it escaped, so
  // that "?", "#" and "%" in a name stay part of it.
  // An absolute path goes after an empty authority, so that one starting "//" names no host.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const unsigned char c : path) {
    if (c == '?' || c == '#' || c == '%' || c < 0x20 || c >= 0x7f) {
      uri += fmt::format("%{:02X}", c);
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  return Connection(opened(db, rc));
}

// Moving a std::list keeps its nodes, so the index's views and iterators stay valid.
Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), cache_index_(std::move(o.cache_index_)), watch_(std::move(o.watch_)) {
  o.db_ = nullptr;
  o.cache_.clear();
  o.cache_index_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    cache_index_ = std::move(o.cache_index_);
    watch_ = std::move(o.watch_);
    o.db_ = nullptr;
    o.cache_.clear();
    o.cache_index_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_index_.clear();
  cache_.clear();  // statements must be finalized before the connection closes
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(std::move(msg));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  Statement out(db_, stmt);
  if (watch_ && stmt != nullptr) {
    // The watch may prepare statements of its own; those are not watched.
    auto watch = std::exchange(watch_, nullptr);
    try {
      watch(sqlite3_sql(stmt));
    } catch (...) {
      watch_ = std::move(watch);
      throw;
    }
    watch_ = std::move(watch);
  }
  return out;
}

Statement& Connection::cached(const std::string& sql) {
  if (const auto found = cache_index_.find(sql); found != cache_index_.end()) {
    const auto entry = found->second;
    cache_.splice(cache_.begin(), cache_, entry);  // now the most recently used
    entry->stmt->reset();
    entry->stmt->clear_bindings();
    return *entry->stmt;
  }
  auto stmt = std::make_unique<Statement>(prepare(sql));
  // Evict from the least recently used end; a statement being stepped stays, so the
  // cache may exceed its size while that many statements are in use at once.
  auto victim = cache_.end();
  while (cache_.size() >= kStatementCacheSize && victim != cache_.begin()) {
    --victim;
    if (sqlite3_stmt_busy(victim->stmt->handle()) != 0) continue;
    cache_index_.erase(victim->sql);
    victim = cache_.erase(victim);
  }
  cache_.push_front(CachedStatement{sql, std::move(stmt)});
  cache_index_.emplace(cache_.front().sql, cache_.begin());
  return *cache_.front().stmt;
}

void Connection::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
}

Statement& Statement::bind(int index, int64_t v) {
  check(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}
Statement& Statement::bind(int index, double v) {
  check(sqlite3_bind_double(stmt_, index, v));
  return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
  check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, Blob v) {
  check(sqlite3_bind_blob64(stmt_, index, v.data, v.size, SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind(int index, std::nullopt_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const Value& v) {
  return std::visit([&](const auto& x) -> Statement& { return bind(index, x); }, v);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset reports the statement's error code; errmsg is already set.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw Error(std::move(msg));
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Statement::text(int col) const { return std::string(text_view(col)); }

std::vector<unsigned char> Statement::blob(int col) const {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {p, p + n};
}

std::optional<int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

int64_t Statement::strict_int64(int col) const {
  const int t = column_type(col);
  if (t != SQLITE_INTEGER) throw_type(stmt_, col, "integer", t);
  return int64(col);
}

std::string Statement::strict_text(int col) const {
  const int t = column_type(col);
  if (t != SQLITE_TEXT) throw_type(stmt_, col, "text", t);
  return text(col);
}

std::optional<int64_t> Statement::strict_opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return strict_int64(col);
}

std::optional<std::string> Statement::strict_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return strict_text(col);
}

Transaction::Transaction(Connection& conn, Begin mode) : conn_(conn) {
  conn_.exec(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (!done_) {
    // Rollback can only fail when there is nothing to roll back.
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  done_ = true;
}

Savepoint::Savepoint(Connection& conn, std::string name) : conn_(conn), name_(std::move(name)) {
  conn_.exec("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
  if (!done_) {
    const std::string sql = "ROLLBACK TO " + name_ + "; RELEASE " + name_;
    sqlite3_exec(conn_.handle(), sql.c_str(), nullptr, nullptr, nullptr);
  }
}

void Savepoint::release() {
  conn_.exec("RELEASE " + name_);
  done_ = true;
}

}  // namespace lirn::sql
