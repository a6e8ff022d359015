#include "lirn/adapters/copilot/copilot.hpp"

#include <memory>

#include <fmt/format.h>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"

namespace lirn {
namespace {

// The listing reads each table in one pass of its own; the passes meet by session id in
// query_rows. Grouping by id keeps one row per id, byte for byte, in id order.
constexpr const char* kSessionsSql = "SELECT id, cwd, branch, summary, created_at, updated_at FROM sessions";
// Every turn's figures and time: the dates are texts of more than one form, so only their
// parsed instants can be compared.
constexpr const char* kTurnFiguresSql =
    "SELECT session_id, id IS NOT NULL,\n"
    "LENGTH(COALESCE(user_message,'')) + LENGTH(COALESCE(assistant_response,'')), timestamp\n"
    "FROM turns";

// What the turns say of one session.
struct TurnFigures {
  int64_t count = 0;        // turns with an id
  int64_t content_len = 0;  // characters of every user message and response
  Extent<int64_t> times;    // of the turns with a plausible time
};

// The plausible instant of a turn's time column; 0 when it has none.
int64_t turn_time(const sql::Statement& st, int col) {
  return plausible_ms(sqlite_dt_ms(valid_opt_text(st, col).value_or("")));
}

// Throws when the id is not text; the other columns are optional. The id is kept as
// stored: rows are found by its bytes.
CopilotRow read_row(const sql::Statement& st) {
  CopilotRow row;
  row.id = st.strict_text(0);
  row.cwd = valid_opt_text(st, 1).value_or("");
  row.branch = valid_opt_text(st, 2);
  row.summary = valid_opt_text(st, 3).value_or("");
  row.created_ms = plausible_ms(sqlite_dt_ms(valid_opt_text(st, 4).value_or("")));
  row.updated_ms = plausible_ms(sqlite_dt_ms(valid_opt_text(st, 5).value_or("")));
  return row;
}

SessionMeta build_meta(const SessionFileRef& ref, const CopilotRow& row, int64_t message_count) {
  SessionMeta meta = session_meta_of(AgentId::Copilot, ref);
  meta.title = session_title(row.summary, {});
  set_project(meta, row.cwd);
  if (row.branch && !row.branch->empty()) meta.git_branch = row.branch;
  set_times(meta, ref, row.created_ms, row.updated_ms, row.first_turn_ms);
  meta.message_count = message_count;
  return meta;
}

}  // namespace

namespace copilot {

StoreRows<CopilotRow> query_rows(sql::Connection& conn, const std::optional<std::string>& only) {
  sql::Statement sessions = conn.prepare(
      fmt::format("{}{} GROUP BY id COLLATE BINARY", kSessionsSql, only ? " WHERE " + only_session("id", 1, *only) : ""));
  sql::Statement turns =
      conn.prepare(fmt::format("{}{}", kTurnFiguresSql, only ? " WHERE " + only_session("session_id", 1, *only) : ""));
  if (only) {
    bind_only_session(sessions, 1, *only);
    bind_only_session(turns, 1, *only);
  }
  BySession<TurnFigures> figures;
  while (turns.step()) {
    TurnFigures* f = figures.at(turns, 0);
    if (!f) continue;
    f->count += turns.int64(1);
    f->content_len += turns.int64(2);
    if (const int64_t t = turn_time(turns, 3); t > 0) f->times.take(t);
  }
  return read_store_rows<CopilotRow>(sessions, 0, [&](const sql::Statement& st) {
    CopilotRow row = read_row(st);
    if (const TurnFigures* f = figures.find(st, 0)) {
      row.turn_count = f->count;
      row.content_len = f->content_len;
      row.first_turn_ms = f->times.first.value_or(0);
      // Without a plausible recorded update the session was last updated at its last turn.
      if (row.updated_ms == 0) row.updated_ms = f->times.last.value_or(0);
    }
    return row;
  });
}

}  // namespace copilot

CopilotAdapter::CopilotAdapter() : CopilotAdapter(fs::join(agent_home(), ".copilot/session-store.db")) {}

CopilotAdapter::CopilotAdapter(const std::string& db_path, StoreOpenOptions options)
    : StoreAdapter(AgentId::Copilot, db_path, options, {"sessions", "turns"}, {{"turns", "session_id"}}) {}

StoreRows<CopilotRow> CopilotAdapter::query_rows(sql::Connection& conn, const Store&) const {
  return copilot::query_rows(conn);
}

StoreRows<CopilotRow> CopilotAdapter::query_session_rows(sql::Connection& conn, const Store&,
                                                        const std::string& id) const {
  return copilot::query_rows(conn, id);
}

std::optional<std::vector<std::string>> CopilotAdapter::query_session_ids(sql::Connection& conn, const Store&) const {
  return ids_read_somehow(conn, {"SELECT id FROM main.sessions", "SELECT id FROM main.sessions NOT INDEXED",
                                 "SELECT session_id FROM main.turns"});
}

std::vector<KeyColumn> CopilotAdapter::row_keys() const { return {{"sessions", "id"}}; }

std::optional<RowStamp> CopilotAdapter::listed(const CopilotRow& row) const {
  if (row.turn_count < 1) return std::nullopt;
  return RowStamp{row.updated_ms, row.content_len};
}

SessionMeta CopilotAdapter::row_meta(const SessionFileRef& ref, const CopilotRow& row, const Store&) const {
  return build_meta(ref, row, 0);
}

StoreSession CopilotAdapter::read_session(const SessionFileRef& ref, Images) const {
  const Store& store = *stores().front();
  const std::string id = stored_id(ref, store);
  const Listed listed = listed_row(store, id, "cannot open copilot store");
  if (!listed.row) throw Error("copilot session " + ref.native_id + " not in store");

  std::vector<TranscriptMessage> messages;
  listed.lease.read([&](sql::Connection& conn) {
    sql::Statement turns = conn.prepare("SELECT user_message, assistant_response, timestamp\nFROM turns WHERE " +
                                        only_session("session_id", 1, id) + " ORDER BY turn_index");
    bind_only_session(turns, 1, id);
    // A store error mid-way fails the session: what was read before it is not all of it.
    while (turns.step()) {
      const auto user = valid_opt_text(turns, 0);
      const auto response = valid_opt_text(turns, 1);
      const int64_t ts = turn_time(turns, 2);
      if (user && !text::trim(*user).empty()) messages.push_back(text_msg(Role::User, *user, ts));
      if (response && !text::trim(*response).empty()) messages.push_back(text_msg(Role::Assistant, *response, ts));
    }
  });

  number_messages(messages);
  SessionMeta meta = build_meta(ref, *listed.row, text_message_count(messages));
  if (meta.title == "Untitled") {
    if (auto title = title_from_messages(messages)) meta.title = std::move(*title);
  }
  return {std::move(meta), std::move(messages)};
}

AdapterPtr CopilotAdapter::with_custom_root(const std::string& root) const {
  if (fs::is_regular_file(root)) return std::make_unique<CopilotAdapter>(root, options());
  return std::make_unique<CopilotAdapter>(fs::join(root, "session-store.db"), options());
}

}  // namespace lirn
