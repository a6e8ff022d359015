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
#include "lirn/util/path.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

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

// Texts of a foreign store may hold any bytes; the index keeps valid UTF-8.
std::optional<std::string> opt_text(const sql::Statement& st, int col) {
  auto v = st.strict_opt_text(col);
  if (v) *v = utf8::to_valid(*v);
  return v;
}

// Throws when a column has another type than the query's row expects.
CopilotRow read_row(const sql::Statement& st) {
  CopilotRow row;
  row.id = utf8::to_valid(st.strict_text(0));
  row.cwd = opt_text(st, 1).value_or("");
  row.branch = opt_text(st, 2);
  row.summary = opt_text(st, 3).value_or("");
  row.created_ms = plausible_ms(sqlite_dt_ms(opt_text(st, 4).value_or("")));
  row.updated_ms = plausible_ms(sqlite_dt_ms(opt_text(st, 5).value_or("")));
  row.content_len = st.strict_int64(6);
  row.turn_count = st.strict_int64(7);
  return row;
}

std::string session_path(const std::string& db_path, const std::string& id) {
  return utf8::to_valid(db_path) + "#" + id;
}

}  // namespace

CopilotAdapter::CopilotAdapter() : CopilotAdapter(fs::join(agent_home(), ".copilot/session-store.db")) {}

CopilotAdapter::CopilotAdapter(const std::string& db_path, StoreOpenOptions options)
    : db_path_(fs::absolute_path(db_path)), stores_("copilot", options) {}

AgentId CopilotAdapter::agent() const { return AgentId::Copilot; }

std::optional<CopilotRows> CopilotAdapter::rows() const {
  return cached_store_read(cache_, stores_, db_path_, [](sql::Connection& conn) {
    sql::Statement st = conn.prepare(std::string(kListingHead) + kListingTail);
    return read_store_rows<CopilotRow>(st, 0, read_row);
  });
}

std::vector<SessionFileRef> CopilotAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  const auto all = listed_rows(db_path_, report, [this] { return rows(); });
  if (!all) return refs;
  for (const CopilotRow& row : all->rows) {
    if (row.turn_count < 1) continue;
    SessionFileRef ref;
    ref.native_id = row.id;
    ref.path = session_path(db_path_, row.id);
    ref.mtime_ms = row.updated_ms;
    ref.size = row.content_len;
    ref.agent = AgentId::Copilot;
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::optional<std::map<std::string, SessionMeta>> CopilotAdapter::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  const auto all = rows_or_none([this] { return rows(); });
  if (!all) return std::nullopt;
  std::unordered_map<std::string, const CopilotRow*> by_id;
  for (const CopilotRow& row : all->rows) by_id.emplace(row.id, &row);
  std::map<std::string, SessionMeta> out;
  for (const SessionFileRef& ref : refs) {
    if (auto it = by_id.find(ref.native_id); it != by_id.end()) out[ref.path] = build_meta(ref, *it->second, 0);
  }
  return out;
}

SessionMeta CopilotAdapter::build_meta(const SessionFileRef& ref, const CopilotRow& row, int64_t message_count) {
  SessionMeta meta;
  meta.key = "copilot:" + row.id;
  meta.agent = AgentId::Copilot;
  meta.native_id = row.id;
  std::string title = clean_title_candidate(row.summary);
  meta.title = title.empty() ? "Untitled" : std::move(title);
  meta.project_path = row.cwd;
  meta.project_name = project_name_of(row.cwd);
  if (row.branch && !row.branch->empty()) meta.git_branch = row.branch;
  meta.created_at = row.created_ms < 1 ? ref.mtime_ms : row.created_ms;
  meta.updated_at = row.updated_ms < 1 ? ref.mtime_ms : row.updated_ms;
  meta.message_count = message_count;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

std::pair<SessionMeta, std::vector<TranscriptMessage>> CopilotAdapter::parse(const SessionFileRef& ref) const {
  auto lease = lease_or_throw(stores_, db_path_, "cannot open copilot store");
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
      std::optional<std::string> user, response, stamp;
      try {
        user = opt_text(turns, 0);
        response = opt_text(turns, 1);
        stamp = opt_text(turns, 2);
      } catch (const std::exception&) {
        continue;  // a value of another type: this turn is unreadable, the rest is not
      }
      const int64_t ts = plausible_ms(sqlite_dt_ms(stamp.value_or("")));
      if (user && !text::trim(*user).empty()) messages.push_back(text_msg(Role::User, *user, ts));
      if (response && !text::trim(*response).empty()) messages.push_back(text_msg(Role::Assistant, *response, ts));
    }
  } catch (const std::exception&) {
    // A store error mid-way: keep the turns read so far.
  }

  int64_t text_count = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i].seq = static_cast<int64_t>(i);
    if (messages[i].kind == MessageKind::Text) ++text_count;
  }
  SessionMeta meta = build_meta(ref, *row, text_count);
  if (meta.title == "Untitled") {
    if (auto title = title_from_messages(messages)) meta.title = std::move(*title);
  }
  return {std::move(meta), std::move(messages)};
}

ParsedSession CopilotAdapter::parse_session(const SessionFileRef& ref) const {
  auto [meta, messages] = parse(ref);
  ParsedSession out;
  out.meta = std::move(meta);
  out.units = units_from_messages(std::move(messages));
  return out;
}

ParsedTranscript CopilotAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto [meta, messages] = parse(ref);
  ParsedTranscript out;
  out.meta = std::move(meta);
  out.messages = std::move(messages);
  return out;
}

void CopilotAdapter::begin_scan() const { stores_.begin_scan(); }

void CopilotAdapter::end_scan() const { stores_.end_scan(); }

std::vector<std::string> CopilotAdapter::data_roots() const { return {db_path_}; }

AdapterPtr CopilotAdapter::with_custom_root(const std::string& root) const {
  const auto info = fs::file_info(root);
  if (info && info->is_regular) return std::make_unique<CopilotAdapter>(root, stores_.options());
  return std::make_unique<CopilotAdapter>(fs::join(root, "session-store.db"), stores_.options());
}

}  // namespace lirn
