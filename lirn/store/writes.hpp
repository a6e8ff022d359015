#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lirn/util/sqlite.hpp"

// Store-internal write steps shared by the session writers and the remote-host code.
namespace lirn::store_detail {

// The current time in epoch milliseconds (UTC).
int64_t now_ms();

// Deletes a session's message rows and their full-text entries, inside the caller's transaction.
void delete_messages_tx(sql::Connection& conn, const std::string& key);

// Removes each key's messages (with their full-text entries) and its `sessions` row,
// leaving a tombstone for its source when `tombstone` is set. Runs inside the
// caller's transaction; keys not in the index are passed over.
void remove_keys_tx(sql::Connection& conn, const std::vector<std::string>& keys, bool tombstone);

}  // namespace lirn::store_detail
