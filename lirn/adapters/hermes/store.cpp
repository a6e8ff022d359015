#include "lirn/adapters/hermes/store.hpp"

#include <algorithm>
#include <exception>

#include "lirn/util/error.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

// Texts of a foreign store may hold any bytes; the index keeps valid UTF-8.
std::optional<std::string> opt_text(const sql::Statement& st, int col) {
  auto v = st.strict_opt_text(col);
  if (v) *v = utf8::to_valid(*v);
  return v;
}

// Seconds as stored (integer or real), absent for NULL; throws for other types.
std::optional<double> opt_number(const sql::Statement& st, int col) {
  switch (st.column_type(col)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return st.real(col);
    default:
      throw Error("expected a number in column " + std::to_string(col));
  }
}

bool has_column(sql::Connection& conn, const std::string& table, const std::string& column) {
  try {
    sql::Statement st = conn.prepare("SELECT 1 FROM pragma_table_info('" + table + "') WHERE name = ?1");
    st.bind(1, column);
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

std::string token_term(bool exists, const char* column) {
  return exists ? std::string("COALESCE(s.") + column + ",0)" : "0";
}

}  // namespace

HermesSchema HermesSchema::probe(sql::Connection& conn) {
  HermesSchema s;
  s.session_title = has_column(conn, "sessions", "title");
  s.cache_read_tokens = has_column(conn, "sessions", "cache_read_tokens");
  s.cache_write_tokens = has_column(conn, "sessions", "cache_write_tokens");
  s.reasoning_tokens = has_column(conn, "sessions", "reasoning_tokens");
  s.message_reasoning = has_column(conn, "messages", "reasoning");
  return s;
}

const HermesSchema& HermesDb::schema_for(sql::Connection& conn) {
  std::call_once(schema_once, [&] { schema = HermesSchema::probe(conn); });
  return schema;
}

std::optional<std::vector<HermesRow>> HermesDb::rows() {
  return rows_cache.get_or_try_build(db_cache_stamp(path), [this]() -> std::optional<std::vector<HermesRow>> {
    auto ro = open_sqlite_ro(path, "hermes");
    if (!ro) return std::nullopt;
    return query_rows(ro->conn, *this);
  });
}

std::vector<HermesRow> query_rows(sql::Connection& conn, HermesDb& db) {
  const HermesSchema& schema = db.schema_for(conn);
  const std::string sql =
      "SELECT s.id, s.source, s.model, " + std::string(schema.session_title ? "COALESCE(s.title, '')" : "''") +
      ", s.started_at, s.ended_at, COALESCE(s.input_tokens,0) + COALESCE(s.output_tokens,0) + " +
      token_term(schema.cache_read_tokens, "cache_read_tokens") + " + " +
      token_term(schema.cache_write_tokens, "cache_write_tokens") + " + " +
      token_term(schema.reasoning_tokens, "reasoning_tokens") +
      ", COUNT(m.id), COALESCE(MAX(m.timestamp), 0), "
      "COALESCE(SUM(LENGTH(COALESCE(m.content,'')) + LENGTH(COALESCE(m.tool_calls,''))), 0), "
      "s.parent_session_id\n"
      "FROM sessions s LEFT JOIN messages m ON m.session_id = s.id\n"
      "GROUP BY s.id";
  sql::Statement st = conn.prepare(sql);
  std::vector<HermesRow> out;
  while (st.step()) {
    HermesRow row;
    row.id = utf8::to_valid(st.strict_text(0));
    row.source = opt_text(st, 1);
    row.model = opt_text(st, 2);
    row.title = opt_text(st, 3).value_or("");
    const double started = opt_number(st, 4).value_or(0);
    const double ended = opt_number(st, 5).value_or(0);
    row.token_sum = st.strict_opt_int64(6).value_or(0);
    row.message_count = st.strict_int64(7);
    const double last_message = opt_number(st, 8).value_or(0);
    row.content_len = st.strict_int64(9);
    row.parent_id = opt_text(st, 10);
    if (row.parent_id && row.parent_id->empty()) row.parent_id.reset();
    row.created_ms = hermes::secs_to_ms(started);
    row.updated_ms = hermes::secs_to_ms(std::max({ended, last_message, started}));
    out.push_back(std::move(row));
  }
  return out;
}

namespace hermes {

std::vector<RawMsg> read_messages(sql::Connection& conn, const HermesSchema& schema, const std::string& session_id) {
  sql::Statement st = conn.prepare(std::string("SELECT id, role, content, tool_call_id, tool_calls, tool_name, ") +
                                   (schema.message_reasoning ? "reasoning" : "NULL") +
                                   ", timestamp\nFROM messages WHERE session_id = ?1 ORDER BY timestamp, id");
  st.bind(1, session_id);
  std::vector<RawMsg> out;
  try {
    while (st.step()) {
      RawMsg msg;
      try {
        msg.id = st.strict_int64(0);
        msg.role = opt_text(st, 1).value_or("");
        msg.content = opt_text(st, 2);
        msg.tool_call_id = opt_text(st, 3);
        msg.tool_calls = opt_text(st, 4);
        msg.tool_name = opt_text(st, 5);
        msg.reasoning = opt_text(st, 6);
        msg.ts_ms = secs_to_ms(opt_number(st, 7).value_or(0));
      } catch (const std::exception&) {
        continue;  // an unreadable row; the rest may be fine
      }
      out.push_back(std::move(msg));
    }
  } catch (const std::exception&) {
    // A store error mid-way: keep what was read.
  }
  return out;
}

}  // namespace hermes
}  // namespace lirn
