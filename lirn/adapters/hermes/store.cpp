#include "lirn/adapters/hermes/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lirn/adapters/store_listing.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/error.hpp"

namespace lirn {
namespace {

// A token column, or NULL where the store has no such column.
std::string token_column(bool exists, const char* column) { return exists ? std::string("s.") + column : "NULL"; }

// Seconds as stored, as milliseconds when plausible, else 0.
int64_t stored_ms(std::optional<double> secs) { return plausible_ms(hermes::secs_to_ms(secs.value_or(0))); }

// The message rows Hermes itself shows: not rewound or pruned, not scaffolding.
std::string shown_messages(const HermesSchema& schema, const char* prefix) {
  std::string out;
  if (schema.message_active) out += std::string(" AND ") + prefix + "active = 1";
  if (schema.message_display_kind) out += std::string(" AND ") + prefix + "display_kind IS NOT 'hidden'";
  return out;
}

// What the shown messages say of one session.
struct MessageFigures {
  int64_t count = 0;        // messages with an id
  int64_t content_len = 0;  // characters of their content and tool calls
  Extent<double> times;     // of the messages with a plausible time, in seconds as stored
};

// Throws when the id is not text; the other columns of the session are optional. The id
// and the parent's are kept as stored: rows are found by their bytes.
HermesRow read_row(const sql::Statement& st, const BySession<MessageFigures>& figures) {
  HermesRow row;
  row.id = st.strict_text(0);
  row.source = valid_opt_text(st, 1);
  row.model = valid_opt_text(st, 2);
  row.title = valid_opt_text(st, 3).value_or("");
  const int64_t started = stored_ms(valid_opt_number(st, 4));
  const int64_t ended = stored_ms(valid_opt_number(st, 5));
  row.token_sum =
      count_sum({valid_count(st, 6), valid_count(st, 7), valid_count(st, 8), valid_count(st, 9), valid_count(st, 10)})
          .value_or(0);
  row.parent_id = opt_text_bytes(st, 11);
  if (row.parent_id && row.parent_id->empty()) row.parent_id.reset();
  row.cwd = valid_opt_text(st, 12).value_or("");
  row.git_branch = valid_opt_text(st, 13);
  int64_t last_message = 0;
  if (const MessageFigures* f = figures.find(st, 0)) {
    row.message_count = f->count;
    row.content_len = f->content_len;
    row.first_message_ms = stored_ms(f->times.first);
    last_message = stored_ms(f->times.last);
  }
  row.created_ms = started;
  row.updated_ms = std::max({ended, last_message, started});
  return row;
}

}  // namespace

HermesSchema HermesSchema::probe(sql::Connection& conn) {
  HermesSchema s;
  s.session_title = has_column(conn, "sessions", "title");
  s.cache_read_tokens = has_column(conn, "sessions", "cache_read_tokens");
  s.cache_write_tokens = has_column(conn, "sessions", "cache_write_tokens");
  s.reasoning_tokens = has_column(conn, "sessions", "reasoning_tokens");
  s.message_reasoning = has_column(conn, "messages", "reasoning");
  s.session_cwd = has_column(conn, "sessions", "cwd");
  s.session_git_branch = has_column(conn, "sessions", "git_branch");
  s.message_active = has_column(conn, "messages", "active");
  s.message_display_kind = has_column(conn, "messages", "display_kind");
  return s;
}

namespace hermes {

const HermesSchema& SchemaOnce::of(sql::Connection& conn) {
  std::call_once(once_, [&] { schema_ = HermesSchema::probe(conn); });
  return schema_;
}

StoreRows<HermesRow> query_rows(sql::Connection& conn, const HermesSchema& schema,
                                const std::optional<std::string>& only) {
  // Each figure is read on its own: one of another type, or negative, leaves the rest.
  const std::string tokens =
      fmt::format("s.input_tokens, s.output_tokens, {}, {}, {}",
                  token_column(schema.cache_read_tokens, "cache_read_tokens"),
                  token_column(schema.cache_write_tokens, "cache_write_tokens"),
                  token_column(schema.reasoning_tokens, "reasoning_tokens"));
  // Each table is read in one pass of its own, the passes meeting by session id here.
  // Grouping by id keeps one row per id, byte for byte, in id order.
  sql::Statement sessions = conn.prepare(fmt::format(
      "SELECT s.id, s.source, s.model, {}, s.started_at, s.ended_at, {},\n"
      "  s.parent_session_id, {}, {}\n"
      "FROM sessions s{} GROUP BY s.id COLLATE BINARY",
      schema.session_title ? "COALESCE(s.title, '')" : "''", tokens, schema.session_cwd ? "s.cwd" : "NULL",
      schema.session_git_branch ? "s.git_branch" : "NULL", only ? " WHERE " + only_session("s.id", 1, *only) : ""));
  // A message stamped in the wrong unit must not stand for the session's first or last
  // activity.
  sql::Statement messages = conn.prepare(
      "SELECT m.session_id, m.id IS NOT NULL, CASE WHEN m.timestamp BETWEEN ?1 AND ?2 THEN m.timestamp END,\n"
      "  LENGTH(COALESCE(m.content,'')) + LENGTH(COALESCE(m.tool_calls,''))\n"
      "FROM messages m WHERE 1" +
      shown_messages(schema, "m.") + (only ? " AND " + only_session("m.session_id", 3, *only) : ""));
  const TimeSpan span = plausible_span();
  messages.bind(1, static_cast<double>(span.first_ms) / 1000).bind(2, static_cast<double>(span.last_ms) / 1000);
  if (only) {
    bind_only_session(sessions, 1, *only);
    bind_only_session(messages, 3, *only);
  }
  BySession<MessageFigures> figures;
  while (messages.step()) {
    MessageFigures* f = figures.at(messages, 0);
    if (!f) continue;
    f->count += messages.int64(1);
    f->content_len += messages.int64(3);
    if (const auto t = valid_opt_number(messages, 2)) f->times.take(*t);
  }
  return read_store_rows<HermesRow>(sessions, 0, [&](const sql::Statement& st) { return read_row(st, figures); });
}

std::vector<RawMsg> read_messages(sql::Connection& conn, const HermesSchema& schema, const std::string& session_id) {
  sql::Statement st = conn.prepare(std::string("SELECT id, role, content, tool_call_id, tool_calls, tool_name, ") +
                                   (schema.message_reasoning ? "reasoning" : "NULL") +
                                   ", timestamp\nFROM messages WHERE " + only_session("session_id", 1, session_id) +
                                   shown_messages(schema, "") + " ORDER BY timestamp, id");
  bind_only_session(st, 1, session_id);
  std::vector<RawMsg> out;
  // A store error mid-way fails the session: what was read before it is not all of it.
  while (st.step()) {
    // A row without an integer id is passed over; the rest may be fine.
    if (st.column_type(0) != SQLITE_INTEGER) continue;
    RawMsg msg;
    msg.id = st.int64(0);
    msg.role = valid_opt_text(st, 1).value_or("");
    msg.content = valid_opt_text(st, 2);
    msg.tool_call_id = valid_opt_text(st, 3);
    msg.tool_calls = valid_opt_text(st, 4);
    msg.tool_name = valid_opt_text(st, 5);
    msg.reasoning = valid_opt_text(st, 6);
    msg.ts_ms = stored_ms(valid_opt_number(st, 7));
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace hermes
}  // namespace lirn
