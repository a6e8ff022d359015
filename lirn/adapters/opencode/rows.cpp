#include "lirn/adapters/opencode/rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/store_adapter.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"

namespace lirn::opencode {
namespace {

// The token figures are read one by one: a figure that is NULL, negative or of another
// type is absent, and the others still count.
constexpr const char* kColumns =
    "s.id, s.directory, s.title, s.time_created, s.time_updated,\n"
    "        s.model, s.tokens_input, s.tokens_output, s.tokens_reasoning,\n"
    "        s.time_archived, s.version";

// How a session's content length and earliest message time are read from its parts or
// messages. A listing sums each table once and joins the sums: a subquery per session
// would read the whole table once per session from a store without an index on
// session_id, more than a read of the store may take. For one session the subqueries run
// once.
struct RowSql {
  std::string part_len;
  std::string message_len;
  std::string has_messages;
  std::string v2_first;  // from session_message
  std::string v1_first;  // from message
  std::string part_join;
  std::string message_join;
  std::string v1_first_join;
};

// The earliest plausible "time.created" among rows `m`, or NULL. A row whose data is not
// JSON text gives none; the guard keeps the JSON functions off it, where they would fail
// the whole listing.
std::string min_first_time() {
  const TimeSpan span = plausible_span();
  return fmt::format(
      "MIN(CASE WHEN typeof(m.data) = 'text' AND json_valid(m.data) THEN\n"
      "   CASE WHEN json_type(m.data, '$.time.created') = 'integer'\n"
      "         AND json_extract(m.data, '$.time.created') BETWEEN {} AND {}\n"
      "        THEN json_extract(m.data, '$.time.created') END END)",
      span.first_ms, span.last_ms);
}

// `v1_times`: whether the "message" table holds the columns its times are read from.
RowSql row_sql(bool listing, bool v1_times) {
  const std::string first = min_first_time();
  RowSql sql;
  if (!listing) {
    sql.part_len = "(SELECT COALESCE(SUM(LENGTH(p.data)), 0) FROM part p WHERE p.session_id = s.id)";
    sql.message_len = "(SELECT COALESCE(SUM(LENGTH(m.data)), 0) FROM session_message m WHERE m.session_id = s.id)";
    sql.has_messages = "EXISTS(SELECT 1 FROM session_message m WHERE m.session_id = s.id)";
    sql.v2_first = fmt::format("(SELECT {} FROM session_message m WHERE m.session_id = s.id)", first);
    sql.v1_first = v1_times ? fmt::format("(SELECT {} FROM message m WHERE m.session_id = s.id)", first) : "NULL";
    return sql;
  }
  sql.part_len = "COALESCE(pl.bytes, 0)";
  sql.message_len = "COALESCE(ml.bytes, 0)";
  sql.has_messages = "ml.session_id IS NOT NULL";
  sql.v2_first = "ml.first_ms";
  sql.v1_first = v1_times ? "mf.first_ms" : "NULL";
  sql.part_join =
      "\n         LEFT JOIN (SELECT session_id, SUM(LENGTH(data)) AS bytes FROM part GROUP BY session_id) pl"
      " ON pl.session_id = s.id";
  sql.message_join = fmt::format(
      "\n         LEFT JOIN (SELECT m.session_id, SUM(LENGTH(m.data)) AS bytes, {} AS first_ms"
      " FROM session_message m GROUP BY m.session_id) ml ON ml.session_id = s.id",
      first);
  if (v1_times) {
    sql.v1_first_join = fmt::format(
        "\n         LEFT JOIN (SELECT m.session_id, {} AS first_ms FROM message m GROUP BY m.session_id) mf"
        " ON mf.session_id = s.id",
        first);
  }
  return sql;
}

std::string select_for(std::string_view table, std::string_view content, std::string_view flag,
                       std::string_view first, std::string_view joins) {
  const std::string select = fmt::format(
      "SELECT {}, {} AS content_len,\n                {} AS v2_messages,\n                {} AS first_ms\n"
      "         FROM {} s{}",
      kColumns, content, flag, first, table, joins);
  return fmt::format("{} WHERE s.parent_id IS NULL", select);
}

// Throws when the id is not text; the session's other columns are optional.
OcRow row_from(const sql::Statement& st) {
  OcRow row;
  row.id = valid_text(st, 0);
  row.directory = valid_opt_text(st, 1).value_or("");
  row.title = valid_opt_text(st, 2).value_or("");
  row.time_created = plausible_ms(valid_opt_int64(st, 3).value_or(0));
  row.time_updated = plausible_ms(valid_opt_int64(st, 4).value_or(0));
  row.model = valid_opt_text(st, 5).value_or("");
  row.token_total = count_sum({valid_count(st, 6), valid_count(st, 7), valid_count(st, 8)}).value_or(0);
  row.archived = !st.is_null(9);
  row.version = valid_opt_text(st, 10).value_or("");
  row.content_len = st.strict_int64(11);
  row.v2_messages = st.strict_int64(12) != 0;
  row.first_message_ms = plausible_ms(valid_opt_int64(st, 13).value_or(0));
  return row;
}

std::optional<std::string> model_id(const std::string& model_text) {
  if (model_text.empty()) return std::nullopt;
  const auto value = parse_json_line(model_text);
  if (!value) return std::nullopt;
  return model_member(*value, "id");
}

bool is_next_generation(const std::string& db_path, const std::string& version) {
  const size_t slash = db_path.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(db_path)
                                                           : std::string_view(db_path).substr(slash + 1);
  return name == "opencode-next.db" || version.starts_with('2') || version.find("beta") != std::string::npos ||
         version.find("next") != std::string::npos;
}

}  // namespace

std::vector<std::string> known_db_paths(const std::string& dir) {
  return {fs::join(dir, "opencode.db"), fs::join(dir, "opencode-next.db")};
}

void push_unique(std::vector<std::string>& list, const std::string& path) {
  for (const auto& p : list) {
    if (same_path(p, path)) return;
  }
  list.push_back(path);
}

bool has_table(sql::Connection& conn, const std::string& name) {
  try {
    sql::Statement st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    st.bind(1, name);
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

std::string rows_sql(sql::Connection& conn, bool listing) {
  // A store that cannot be read at all says so, rather than that it has no table.
  conn.prepare("SELECT count(*) FROM sqlite_master").step();
  const bool session = has_table(conn, "session");
  const bool session_v2 = has_table(conn, "session_v2");
  const bool part = has_table(conn, "part");
  const bool messages = has_table(conn, "session_message");
  if (!session && !session_v2) throw Error("opencode database has no session table");
  // A "message" table without the columns read here costs the times, not the listing.
  const bool v1_times = has_table(conn, "message") && has_column(conn, "message", "session_id") &&
                        has_column(conn, "message", "data");
  const RowSql len = row_sql(listing, v1_times);
  // The earliest message time comes from the rows the session's messages are read from.
  const std::string v2_first = messages ? len.v2_first : "NULL";
  std::vector<std::string> selects;
  if (session_v2) {
    selects.push_back(select_for("session_v2", messages ? len.message_len : "0", "1", v2_first,
                                 messages ? len.message_join : ""));
  }
  if (session) {
    std::string content = "0";
    std::string flag = "0";
    std::string first = len.v1_first;
    std::string joins = len.v1_first_join;
    if (part && messages) {
      content = fmt::format("CASE WHEN {} THEN {} ELSE {} END", len.has_messages, len.message_len, len.part_len);
      flag = fmt::format("CASE WHEN {} THEN 1 ELSE 0 END", len.has_messages);
      first = fmt::format("CASE WHEN {} THEN {} ELSE {} END", len.has_messages, v2_first, len.v1_first);
      joins += len.part_join + len.message_join;
    } else if (part) {
      content = len.part_len;
      joins += len.part_join;
    } else if (messages) {
      content = len.message_len;
      flag = "1";
      first = v2_first;
      joins += len.message_join;
    }
    std::string select = select_for("session", content, flag, first, joins);
    if (session_v2) select += " AND s.id NOT IN (SELECT id FROM session_v2)";
    selects.push_back(std::move(select));
  }
  return fmt::format("{}", fmt::join(selects, " UNION ALL "));
}

OcRows query_rows(sql::Connection& conn, const std::optional<std::string>& session_id) {
  std::string sql = rows_sql(conn, !session_id.has_value());
  if (session_id) sql = fmt::format("SELECT * FROM ({}) WHERE id = ?1", sql);
  sql::Statement st = conn.prepare(sql);
  if (session_id) st.bind(1, *session_id);
  return read_store_rows<OcRow>(st, 0, row_from);
}

SessionMeta build_meta(const SessionFileRef& ref, const OcRow& row, const std::string& db_path,
                       int64_t message_count) {
  SessionMeta meta = session_meta_of(AgentId::Opencode, ref);
  meta.title = session_title(row.title, {});
  set_project(meta, row.directory);
  set_times(meta, ref, row.time_created, row.time_updated, row.first_message_ms);
  meta.message_count = message_count;
  if (row.token_total >= 1) meta.tokens_used = row.token_total;
  meta.model = model_id(row.model);
  if (is_next_generation(db_path, row.version)) meta.source = "opencode2";
  meta.archived = row.archived;
  return meta;
}

}  // namespace lirn::opencode
