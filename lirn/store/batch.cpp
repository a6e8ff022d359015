/*
 * Store::Batch holds the writer mutex and one IMMEDIATE transaction for its whole life, and runs
 * each write in a savepoint so a failing item rolls back alone. Full-text entries are buffered in
 * fts_, which is written once it holds held_text_limit_ bytes and again at commit. When the
 * database drops the whole transaction, lost_ keeps the error chain and every later write or
 * commit throws BatchLost.
 */
#include "lirn/store/batch.hpp"

#include <sqlite3.h>

#include <exception>

#include "lirn/store/writes.hpp"
#include "lirn/util/error.hpp"

namespace lirn {

namespace {

constexpr const char* kSavepoint = "lirn_batch_item";

BatchLost lost_error(std::vector<std::string> chain) {
  chain.insert(chain.begin(), "the write batch was rolled back");
  return BatchLost(std::move(chain));
}

// The chain of the exception being handled.
std::vector<std::string> current_chain() {
  // Only valid inside a catch handler, where `throw;` rethrows the exception being handled.
  try {
    throw;
  } catch (const std::exception& e) {
    return error_chain(e);
  } catch (...) {
    return {"unknown error"};
  }
}

}  // namespace

Store::Batch::Batch(Store& store, size_t held_text_limit)
    : store_(store), held_text_limit_(held_text_limit), lock_(store.writer_.mutex) {
  // IMMEDIATE takes the database write lock at once, so a busy database fails here rather than at
  // the first write.
  tx_.emplace(store_.writer_.conn, sql::Begin::Immediate);
  store_.batch_thread_.store(std::this_thread::get_id());
}

Store::Batch::~Batch() { end(); }

void Store::Batch::end() {
  // The lock guard makes end() idempotent: the destructor after commit() does nothing.
  if (!lock_.owns_lock()) return;
  tx_.reset();  // rolls back unless committed
  store_.batch_thread_.store(std::thread::id());
  lock_.unlock();
}

template <class F>
auto Store::Batch::in_savepoint(F&& step) -> decltype(step(std::declval<sql::Connection&>())) {
  if (lost_) throw lost_error(*lost_);
  if (!lock_.owns_lock()) throw Error("the write batch is already committed");
  sql::Connection& conn = store_.writer_.conn;
  // Snapshots the buffered entries, so a rolled-back step also drops whatever it added to fts_.
  fts_.mark();
  try {
    sql::Savepoint savepoint(conn, kSavepoint);
    auto result = step(conn);
    savepoint.release();
    fts_.keep();
    return result;
  } catch (...) {
    fts_.restore();
    // Some failures (a full disk, an I/O error) make the database roll back the whole
    // transaction, not just the savepoint: what the batch held is gone.
    if (sqlite3_get_autocommit(conn.handle()) != 0) {
      lost_ = current_chain();
      throw BatchLost(*lost_);
    }
    throw;
  }
}

void Store::Batch::write_held_entries_if_due() {
  // For example, with a limit of 1000 and 1200 bytes held, they are written before the next
  // session.
  if (fts_.held_bytes() < held_text_limit_) return;
  in_savepoint([&](sql::Connection& conn) {
    fts_.write(conn);
    return true;
  });
}

bool Store::Batch::write_session_guarded(const SessionMeta& meta, int64_t mtime,
                                         const std::vector<IndexUnit>& units) {
  write_held_entries_if_due();
  return in_savepoint(
      [&](sql::Connection& conn) { return store_detail::guarded_write_tx(conn, meta, mtime, units, &fts_); });
}

std::vector<std::string> Store::Batch::write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) {
  return in_savepoint([&](sql::Connection& conn) { return store_detail::meta_only_tx(conn, batch); });
}

void Store::Batch::remove_session(const std::string& key) {
  write_held_entries_if_due();
  in_savepoint([&](sql::Connection& conn) {
    store_detail::remove_keys_tx(conn, {key}, false, &fts_);
    return true;
  });
}

void Store::Batch::commit() {
  if (!lock_.owns_lock()) return;
  if (lost_) {
    end();
    throw lost_error(*lost_);
  }
  // Held entries are written inside the same transaction, so they commit with the sessions.
  fts_.write(store_.writer_.conn);
  tx_->commit();
  end();
}

}  // namespace lirn
