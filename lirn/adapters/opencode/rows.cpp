#include "lirn/adapters/opencode/rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/store_listing.hpp"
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

// What the rows of one message table say of one session.
struct MessageFigures {
  int64_t bytes = 0;      // summed LENGTH of their data
  Extent<int64_t> times;  // their plausible "time.created"
};

// The plausible "time.created" of row `m`, or NULL. A row whose data is not JSON text
// gives none; the guard keeps the JSON functions off it, where they would fail the whole
// listing.
std::string message_time() {
  const TimeSpan span = plausible_span();
  return fmt::format(
      "CASE WHEN typeof(m.data) = 'text' AND json_valid(m.data) THEN\n"
      "   CASE WHEN json_type(m.data, '$.time.created') = 'integer'\n"
      "         AND json_extract(m.data, '$.time.created') BETWEEN {} AND {}\n"
      "        THEN json_extract(m.data, '$.time.created') END END",
      span.first_ms, span.last_ms);
}

// The figures of every session that `st` (see figures_sql) names, read in one pass.
BySession<MessageFigures> figures_of(sql::Statement st) {
  BySession<MessageFigures> out;
  while (st.step()) {
    MessageFigures* f = out.at(st, 0);
    if (!f) continue;
    if (!st.is_null(1)) f->bytes += st.int64(1);
    if (const auto t = valid_opt_int64(st, 2)) f->times.take(*t);
  }
  return out;
}

// The statement reading the figures of `table`: its session id, LENGTH of its data when
// `bytes`, its time when `times`; of the rows of the session `only` alone when given.
sql::Statement figures_sql(sql::Connection& conn, std::string_view table, bool bytes, bool times,
                           const std::optional<std::string>& only) {
  sql::Statement st = conn.prepare(fmt::format("SELECT m.session_id, {}, {} FROM {} m{}",
                                               bytes ? "LENGTH(m.data)" : "NULL", times ? message_time() : "NULL",
                                               table, only ? " WHERE " + only_session("m.session_id", 1, *only) : ""));
  if (only) bind_only_session(st, 1, *only);
  return st;
}

std::string select_for(std::string_view table, const std::optional<std::string>& only) {
  return fmt::format("SELECT {} FROM {} s WHERE s.parent_id IS NULL{}", kColumns, table,
                     only ? " AND " + only_session("s.id", 1, *only) : "");
}

// Throws when the id is not text; the session's other columns are optional. The id is
// kept as stored: the session's rows are found by its bytes.
OcRow row_from(const sql::Statement& st) {
  OcRow row;
  row.id = st.strict_text(0);
  row.directory = valid_opt_text(st, 1).value_or("");
  row.title = valid_opt_text(st, 2).value_or("");
  row.time_created = plausible_ms(valid_opt_int64(st, 3).value_or(0));
  row.time_updated = plausible_ms(valid_opt_int64(st, 4).value_or(0));
  row.model = valid_opt_text(st, 5).value_or("");
  row.token_total = count_sum({valid_count(st, 6), valid_count(st, 7), valid_count(st, 8)}).value_or(0);
  row.archived = !st.is_null(9);
  row.version = valid_opt_text(st, 10).value_or("");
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

OcRows query_rows(sql::Connection& conn, const std::optional<std::string>& only) {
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
  // Each table is read in one pass of its own, the passes meeting by session id here. A
  // session in both session tables is read once, from "session_v2": the one query that
  // reads two tables looks each id up in a set of session_v2's ids built once (one
  // session's read looks its own id up), byte for byte either way. A NULL id there names
  // no session; in the set it would make every NOT IN unknown, hiding them all.
  std::optional<sql::Statement> v2_rows;
  std::optional<sql::Statement> v1_rows;
  if (session_v2) v2_rows = conn.prepare(select_for("session_v2", only));
  if (session) {
    const std::string not_v2 =
        !session_v2 ? ""
        : only      ? " AND NOT EXISTS (SELECT 1 FROM session_v2 v WHERE " + only_session("v.id", 1, *only) + ")"
                    : " AND s.id COLLATE BINARY NOT IN (SELECT id FROM session_v2 WHERE id IS NOT NULL)";
    v1_rows = conn.prepare(select_for("session", only) + not_v2);
  }
  for (auto* st : {&v2_rows, &v1_rows}) {
    if (*st && only) bind_only_session(**st, 1, *only);
  }
  const BySession<MessageFigures> by_part = part ? figures_of(figures_sql(conn, "part", true, false, only))
                                                 : BySession<MessageFigures>();
  const BySession<MessageFigures> by_message =
      v1_times ? figures_of(figures_sql(conn, "message", false, true, only)) : BySession<MessageFigures>();
  const BySession<MessageFigures> by_session_message =
      messages ? figures_of(figures_sql(conn, "session_message", true, true, only)) : BySession<MessageFigures>();

  // A session's content length and message times come from the table its messages are
  // read from: "session_message" for every session_v2 row, and for a session row that has
  // rows there or nothing else to read from; "part" (times from "message") otherwise.
  OcRows out;
  const auto read = [&](sql::Statement& st, bool v2) {
    OcRows rows = read_store_rows<OcRow>(st, 0, [&](const sql::Statement& row_st) {
      OcRow row = row_from(row_st);
      const MessageFigures* in_messages = messages ? by_session_message.find(row_st, 0) : nullptr;
      const MessageFigures* dated = nullptr;  // where its message times come from
      if (v2 || (messages && (in_messages || !part))) {
        row.v2_messages = true;
        dated = in_messages;
        if (in_messages) row.content_len = in_messages->bytes;
      } else {
        if (const MessageFigures* parts = by_part.find(row_st, 0)) row.content_len = parts->bytes;
        dated = by_message.find(row_st, 0);
      }
      if (dated) {
        row.first_message_ms = dated->times.first.value_or(0);
        // Without a plausible recorded update the session was last updated at its last message.
        if (row.time_updated == 0) row.time_updated = dated->times.last.value_or(0);
      }
      return row;
    });
    std::move(rows.rows.begin(), rows.rows.end(), std::back_inserter(out.rows));
    std::move(rows.unreadable.begin(), rows.unreadable.end(), std::back_inserter(out.unreadable));
  };
  if (v2_rows) read(*v2_rows, true);
  if (v1_rows) read(*v1_rows, false);
  return out;
}

std::vector<std::string> root_session_ids(sql::Connection& conn) {
  // What `form` selects from each table of `tables` that has `column`, in one query.
  const auto each = [&](std::vector<const char*> tables, const char* column, const char* form) {
    std::vector<std::string> selects;
    for (const char* table : tables) {
      if (has_table(conn, table) && has_column(conn, table, column)) {
        selects.push_back(fmt::format(fmt::runtime(form), table));
      }
    }
    return fmt::format("{}", fmt::join(selects, " UNION ALL "));
  };
  const std::vector<const char*> sessions = {"session_v2", "session"};
  const std::string roots = each(sessions, "id", "SELECT id FROM main.{} WHERE parent_id IS NULL");
  if (roots.empty()) throw Error("opencode database has no session table");
  std::vector<std::string> queries{roots,
                                   each(sessions, "id", "SELECT id FROM main.{} NOT INDEXED WHERE parent_id IS NULL")};
  // A session's messages name it too (a child session's are read for nothing).
  if (std::string named = each({"session_message", "part", "message"}, "session_id", "SELECT session_id FROM main.{}");
      !named.empty()) {
    queries.push_back(std::move(named));
  }
  return ids_read_somehow(conn, queries);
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
