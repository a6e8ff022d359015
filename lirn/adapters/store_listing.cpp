#include "lirn/adapters/store_listing.hpp"

#include <sqlite3.h>

#include <charconv>
#include <map>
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

std::vector<std::string> ids_read_somehow(sql::Connection& conn, const std::vector<std::string>& queries) {
  std::exception_ptr damage;
  for (const std::string& query : queries) {
    try {
      std::set<std::string> unique;
      sql::Statement st = conn.prepare(query);
      std::string digits;
      while (st.step()) {
        if (const auto id = session_named(st, 0, digits)) unique.emplace(*id);
      }
      return {unique.begin(), unique.end()};
    } catch (const std::exception& e) {
      if (!is_damaged_page(e)) throw;
      damage = std::current_exception();
    }
  }
  if (damage) std::rethrow_exception(damage);
  return {};
}

std::optional<std::string> table_read_whole(sql::Connection& conn, std::string_view sql) {
  // Opened store cursors by number: the database (0 the store, 1 its temporary copies)
  // and the root page of the table or index each reads. The schema's own table (root
  // page 1) is small and read whole by many a statement.
  std::map<int64_t, std::pair<int64_t, int64_t>> cursors;
  sql::Statement program = conn.prepare(std::string("EXPLAIN ") + std::string(sql));
  while (program.step()) {
    const std::string_view op = program.text_view(1);
    const int64_t cursor = program.int64(2);
    if (op == "OpenRead" || op == "ReopenIdx") {
      const int64_t root = program.int64(3);
      const int64_t db = program.int64(4);
      if ((db == 0 || db == 1) && root > 1) cursors.insert_or_assign(cursor, std::make_pair(db, root));
      continue;
    }
    // A loop that starts at either end of a table or index reads all of it, and so does
    // a count of its rows.
    if (op != "Rewind" && op != "Last" && op != "Count") continue;
    const auto it = cursors.find(cursor);
    if (it == cursors.end()) continue;
    const auto [db, root] = it->second;
    sql::Statement name = conn.prepare(db == 0 ? "SELECT tbl_name FROM main.sqlite_schema WHERE rootpage = ?1"
                                               : "SELECT tbl_name FROM temp.sqlite_schema WHERE rootpage = ?1");
    name.bind(1, root);
    return name.step() ? name.text(0) : fmt::format("the table at page {}", root);
  }
  return std::nullopt;
}

SearchesOnly::SearchesOnly(sql::Connection& conn) : conn_(conn) {
  conn_.watch_prepares([this](std::string_view sql) {
    if (judged_.contains(sql)) return;
    if (auto table = table_read_whole(conn_, sql)) {
      throw WholeTableRead(fmt::format("reading one session would read all of \"{}\"", *table));
    }
    judged_.emplace(sql);
  });
}

SearchesOnly::~SearchesOnly() { conn_.watch_prepares(nullptr); }

}  // namespace lirn
