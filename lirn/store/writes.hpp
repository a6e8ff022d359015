#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/model/records.hpp"
#include "lirn/util/sqlite.hpp"

// Store-internal write steps shared by the session writers and the remote-host code.
namespace lirn::store_detail {

// The current time in epoch milliseconds (UTC).

// Full-text entries of newly inserted message rows, held back and written later in
// large groups. Inside one long transaction the full-text index flushes its pending
// entries at every savepoint, which costs most of a session write; with the entries
// held back, a savepoint leaves it nothing to flush. The rows' text is read back when
// the entries are written, and a delete of message rows writes every held entry first.
class DeferredFts {
 public:
  void add(int64_t row_id, size_t text_bytes);
  // Text bytes of the entries held.
  size_t held_bytes() const { return bytes_; }
  // Writes every held entry and stops holding them; on failure the entries written
  // so far are to be rolled back with the savepoint or transaction around the call.
  void write(sql::Connection& conn);

  // Savepoint bookkeeping: mark() when one opens, keep() when it is released,
  // restore() when it is rolled back (then exactly the entries held at mark() are held).
  void mark();
  void keep();
  void restore();

 private:
  std::vector<int64_t> ids_;
  size_t bytes_ = 0;
  bool marked_ = false;
  size_t mark_ = 0;
  size_t mark_bytes_ = 0;
  std::optional<std::vector<int64_t>> written_;  // what write() took since mark()
};

// Deletes a session's message rows and their full-text entries, inside the caller's
// transaction. With `deferred`, entries it holds are written first, so each row deleted has its entry.
void delete_messages_tx(sql::Connection& conn, const std::string& key, DeferredFts* deferred = nullptr);

// Removes each key's messages (with their full-text entries) and its `sessions` row,
// leaving a tombstone for its source when `tombstone` is set. Runs inside the
// caller's transaction; keys not in the index are passed over.
void remove_keys_tx(sql::Connection& conn, const std::vector<std::string>& keys, bool tombstone,
                    DeferredFts* deferred = nullptr);

// The guarded write of one session inside the caller's transaction: false, with
// nothing written, when the stored source of its key wins over `meta`'s. With
// `deferred`, the new rows' full-text entries are held there instead of written.
bool guarded_write_tx(sql::Connection& conn, const SessionMeta& meta, int64_t mtime,
                      const std::vector<IndexUnit>& units, DeferredFts* deferred = nullptr);

// Upserts each row's metadata inside the caller's transaction; gives the keys of rows
// skipped because their source is stored under another key.
std::vector<std::string> meta_only_tx(sql::Connection& conn,
                                      const std::vector<std::pair<SessionMeta, int64_t>>& batch);

}  // namespace lirn::store_detail
