#include "lirn/adapters/store_listing.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace lirn {

bool is_damaged_page(const std::exception& e) {
  const auto chain = error_chain(e);
  return chain.back() == sqlite3_errstr(SQLITE_CORRUPT);
}

bool scanned_per_key(sql::Connection& conn, const KeyColumn& key) {
  try {
    sql::Statement there = conn.prepare("SELECT 1 FROM pragma_table_list(?1) WHERE schema = 'main'");
    there.bind(1, key.table);
    if (!there.step()) return false;
    sql::Statement plan = conn.prepare(fmt::format("EXPLAIN QUERY PLAN SELECT 1 FROM main.{} WHERE {} = ?1",
                                                   sql_name(key.table), sql_name(key.column)));
    bool scanned = false;
    while (plan.step()) scanned = scanned || plan.text_view(3).starts_with("SCAN");
    return scanned;
  } catch (const std::exception&) {
    return false;  // no such column: nothing is looked up by it
  }
}

std::vector<std::string> text_ids(sql::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  sql::Statement st = conn.prepare(sql);
  while (st.step()) {
    if (st.column_type(0) == SQLITE_TEXT) out.emplace_back(st.text_view(0));
  }
  return out;
}

}  // namespace lirn
