#include "lirn/store/bulk_load.hpp"

#include <cstdint>

namespace lirn {

namespace {

// Measured on a 1 GB build: an 8 MiB hash wrote the full-text index about a third
// faster than the default 1 MiB; 4 MiB and 16-32 MiB were not better.
constexpr int64_t kBulkHashBytes = int64_t{8} << 20;
// Merging waits for this many segments on one level; a build stays well below it and
// merges once, at the end.
constexpr int64_t kBulkCrisisMerge = 64;

void set_option(sql::Connection& conn, const char* name, int64_t value) {
  auto stmt = conn.prepare("INSERT INTO messages_fts(messages_fts, rank) VALUES (?1, ?2)");
  stmt.bind_all(name, value);
  stmt.run();
}

}  // namespace

void begin_bulk_load(sql::Connection& conn) {
  sql::Transaction tx(conn, sql::Begin::Immediate);
  set_option(conn, "hashsize", kBulkHashBytes);
  set_option(conn, "automerge", 0);
  set_option(conn, "crisismerge", kBulkCrisisMerge);
  tx.commit();
}

void finish_bulk_load(sql::Connection& conn) {
  sql::Transaction tx(conn, sql::Begin::Immediate);
  conn.exec("INSERT INTO messages_fts(messages_fts) VALUES('optimize')");
  // Setting the defaults first makes every open connection reload them (the change
  // bumps the table's configuration cookie); removing the rows then leaves the table's
  // configuration exactly as a new index has it.
  set_option(conn, "hashsize", int64_t{1} << 20);
  set_option(conn, "automerge", 4);
  set_option(conn, "crisismerge", 16);
  conn.exec("DELETE FROM messages_fts_config WHERE k IN ('hashsize', 'automerge', 'crisismerge')");
  tx.commit();
}

}  // namespace lirn
