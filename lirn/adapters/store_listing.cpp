#include "lirn/adapters/store_listing.hpp"

#include <sqlite3.h>

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace lirn {

std::optional<std::string_view> session_named(const sql::Statement& st, int col, std::string& digits) {
  switch (st.column_type(col)) {
    case SQLITE_TEXT:
      return st.text_view(col);
    case SQLITE_INTEGER:
      digits = std::to_string(st.int64(col));
      return digits;
    default:
      return std::nullopt;
  }
}

namespace {

// The integer whose decimal digits are `id`, where there is one.
std::optional<int64_t> integer_named(std::string_view id) {
  int64_t n = 0;
  const auto [end, err] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (err != std::errc() || end != id.data() + id.size() || std::to_string(n) != id) return std::nullopt;
  return n;
}

}  // namespace

std::string only_session(std::string_view column, int param, std::string_view id) {
  // The first comparison finds the candidates as the store compares them, through its
  // index; the rest keeps those whose bytes are the id's.
  if (integer_named(id)) {
    return fmt::format(
        "({0} IN (?{1}, ?{2}) AND CASE typeof({0}) WHEN 'text' THEN {0} = ?{1} COLLATE BINARY"
        " WHEN 'integer' THEN {0} = ?{2} END)",
        column, param, param + 1);
  }
  return fmt::format("({0} = ?{1} AND typeof({0}) = 'text' AND {0} = ?{1} COLLATE BINARY)", column, param);
}

void bind_only_session(sql::Statement& st, int param, std::string_view id) {
  st.bind(param, id);
  if (const auto n = integer_named(id)) st.bind(param + 1, *n);
}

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
