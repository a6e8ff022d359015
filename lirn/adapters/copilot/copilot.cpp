#include "lirn/adapters/copilot/copilot.hpp"

#include <exception>
#include <memory>
#include <unordered_map>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"

namespace lirn {
namespace {

constexpr const char* kListingHead =
    "SELECT s.id, s.cwd, s.branch, s.summary, s.created_at, s.updated_at,\n"
    "COALESCE(SUM(LENGTH(COALESCE(t.user_message,'')) + LENGTH(COALESCE(t.assistant_response,''))), 0),\n"
    "COUNT(t.id)\n"
    "FROM sessions s LEFT JOIN turns t ON t.session_id = s.id\n";
constexpr const char* kListingTail = "GROUP BY s.id";
constexpr const char* kOneSessionTail = "WHERE s.id = ?1 GROUP BY s.id";
constexpr const char* kTurnsSql =
    "SELECT user_message, assistant_response, timestamp\n"
    "FROM turns WHERE session_id = ?1 ORDER BY turn_index";
// Every turn's time, read apart from the aggregate: the dates are texts of more than one
// form, so only their parsed instants can be compared.
constexpr const char* kTurnTimesSql = "SELECT session_id, timestamp FROM turns";

// The plausible instant of a turn's time column; 0 when it has none.
int64_t turn_time(const sql::Statement& st, int col) {
  return plausible_ms(sqlite_dt_ms(valid_opt_text(st, col).value_or("")));
}

void take_earliest(int64_t& earliest, int64_t t) {
  if (t > 0 && (earliest == 0 || t < earliest)) earliest = t;
}

// Throws when the id is not text; the other columns are optional.
CopilotRow read_row(const sql::Statement& st) {
  CopilotRow row;
  row.id = valid_text(st, 0);
  row.cwd = valid_opt_text(st, 1).value_or("");
  row.branch = valid_opt_text(st, 2);
  row.summary = valid_opt_text(st, 3).value_or("");
  row.created_ms = plausible_ms(sqlite_dt_ms(valid_opt_text(st, 4).value_or("")));
  row.updated_ms = plausible_ms(sqlite_dt_ms(valid_opt_text(st, 5).value_or("")));
  row.content_len = st.strict_int64(6);
  row.turn_count = st.strict_int64(7);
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

CopilotAdapter::CopilotAdapter() : CopilotAdapter(fs::join(agent_home(), ".copilot/session-store.db")) {}

CopilotAdapter::CopilotAdapter(const std::string& db_path, StoreOpenOptions options)
    : StoreAdapter(AgentId::Copilot, db_path, options, {"sessions", "turns"}) {}

StoreRows<CopilotRow> CopilotAdapter::query_rows(sql::Connection& conn, const Store&) const {
  sql::Statement st = conn.prepare(std::string(kListingHead) + kListingTail);
  StoreRows<CopilotRow> rows = read_store_rows<CopilotRow>(st, 0, read_row);
  std::unordered_map<std::string, int64_t> first;
  sql::Statement times = conn.prepare(kTurnTimesSql);
  while (times.step()) {
    if (const auto id = valid_opt_text(times, 0)) take_earliest(first[*id], turn_time(times, 1));
  }
  for (CopilotRow& row : rows.rows) {
    if (const auto it = first.find(row.id); it != first.end()) row.first_turn_ms = it->second;
  }
  return rows;
}

std::optional<RowStamp> CopilotAdapter::listed(const CopilotRow& row) const {
  if (row.turn_count < 1) return std::nullopt;
  return RowStamp{row.updated_ms, row.content_len};
}

SessionMeta CopilotAdapter::row_meta(const SessionFileRef& ref, const CopilotRow& row, const Store&) const {
  return build_meta(ref, row, 0);
}

StoreSession CopilotAdapter::read_session(const SessionFileRef& ref, Images) const {
  auto lease = this->lease(*stores().front(), "cannot open copilot store");
  sql::Connection& conn = lease.conn();
  const std::string& id = ref.native_id;

  sql::Statement session = conn.prepare(std::string(kListingHead) + kOneSessionTail);
  session.bind(1, id);
  std::optional<CopilotRow> row;
  try {
    if (session.step()) row = read_row(session);
  } catch (const std::exception&) {
    row.reset();
  }
  if (!row) throw Error("copilot session " + id + " not in store");

  sql::Statement turns = conn.prepare(kTurnsSql);
  turns.bind(1, id);
  std::vector<TranscriptMessage> messages;
  try {
    while (turns.step()) {
      const auto user = valid_opt_text(turns, 0);
      const auto response = valid_opt_text(turns, 1);
      const int64_t ts = turn_time(turns, 2);
      // Every turn counts, as in the listing, whether or not it shows a message.
      take_earliest(row->first_turn_ms, ts);
      if (user && !text::trim(*user).empty()) messages.push_back(text_msg(Role::User, *user, ts));
      if (response && !text::trim(*response).empty()) messages.push_back(text_msg(Role::Assistant, *response, ts));
    }
  } catch (const std::exception&) {
    // A store error mid-way: keep the turns read so far.
  }

  number_messages(messages);
  SessionMeta meta = build_meta(ref, *row, text_message_count(messages));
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
