#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/model/records.hpp"
#include "lirn/store/store.hpp"
#include "lirn/store/writes.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {

// Thrown once a failure (a full disk, an I/O error) has made the database roll back a
// whole Store::Batch: nothing written through it survives, so writing on is pointless.
class BatchLost : public Error {
 public:
  using Error::Error;
};

// One transaction on the store's writer connection, held open across many session
// writes, for an index nobody reads until the writer is done (a staging build). Each
// call runs under its own savepoint: a failing call is rolled back alone and throws,
// and the batch goes on. The writer lock is held from construction to commit() or
// destruction, so other threads' writes wait and the owning thread's other writes
// fail; reads keep their own connection and see only what is committed.
class Store::Batch {
 public:
  // Held full-text entries (see store_detail::DeferredFts) are written once their text
  // reaches this many bytes, and at the commit.
  static constexpr size_t kHeldTextLimit = size_t{1} << 20;

  // Begins the transaction; throws the database's error.
  explicit Batch(Store& store, size_t held_text_limit = kHeldTextLimit);
  // Rolls back whatever was not committed.
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // As Store::write_session_guarded, Store::write_meta_only and Store::remove_session
  // without a tombstone, each applied whole or not at all. Throw BatchLost from the
  // failure that cost the whole transaction on.
  bool write_session_guarded(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units);
  std::vector<std::string> write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch);
  void remove_session(const std::string& key);

  // Commits every write and releases the writer lock; the batch takes no more writes.
  // Throws when the commit fails or an earlier failure cost the whole transaction.
  void commit();

 private:
  template <class F>
  auto in_savepoint(F&& step) -> decltype(step(std::declval<sql::Connection&>()));
  void end();
  void write_held_entries_if_due();

  Store& store_;
  size_t held_text_limit_;
  std::unique_lock<std::mutex> lock_;
  std::optional<sql::Transaction> tx_;
  store_detail::DeferredFts fts_;
  // The error chain of the failure after which the database had rolled back the
  // whole transaction: every later call and the commit fail with it.
  std::optional<std::vector<std::string>> lost_;
};

}  // namespace lirn
