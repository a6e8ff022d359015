/*
 * Answers whether a source path or a session key has a tombstone row, each on a leased reader
 * connection; a failing query throws its error rather than answering false as any_row does.
 */
#include "lirn/store/store.hpp"

namespace lirn {

bool Store::check_tombstoned(const std::string& file_path) {
  return with_reader([&](sql::Connection& conn) {
    auto& stmt = conn.cached("SELECT 1 FROM tombstones WHERE file_path = ?1");
    sql::ResetGuard reset(stmt);
    stmt.bind(1, file_path);
    return stmt.step();
  });
}

bool Store::check_key_tombstoned(const std::string& key) {
  return with_reader([&](sql::Connection& conn) {
    auto& stmt = conn.cached("SELECT 1 FROM tombstones WHERE key = ?1");
    sql::ResetGuard reset(stmt);
    stmt.bind(1, key);
    return stmt.step();
  });
}

}  // namespace lirn
