#include "lirn/adapters/antigravity/antigravity.hpp"

#include <memory>
#include <unordered_map>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr const char* kSummarySql =
    "SELECT conversation_id, title, preview, step_count, last_modified_time, workspace_uris\n"
    "FROM conversation_summaries\n"
    "WHERE parent_conversation_id = '' AND nesting_depth = 0";

// Texts of a foreign store may hold any bytes; the index keeps valid UTF-8.
std::string opt_text(const sql::Statement& st, int col) {
  return utf8::to_valid(st.strict_opt_text(col).value_or(""));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Throws when a column has another type than the query's row expects.
AgRow read_row(const sql::Statement& st) {
  AgRow row;
  row.id = utf8::to_valid(st.strict_text(0));
  row.title = opt_text(st, 1);
  row.preview = opt_text(st, 2);
  row.step_count = st.strict_opt_int64(3).value_or(0);
  row.modified_ms = plausible_ms(sqlite_dt_ms(text::trim(opt_text(st, 4))));
  row.workspace_path = first_workspace(st.strict_opt_text(5).value_or(""));
  return row;
}

}  // namespace

std::string first_workspace(std::string_view json_text) {
  const auto value = parse_json_line(json_text);
  if (!value || !value->is_array() || value->empty() || !(*value)[0].is_string()) return "";
  std::string_view uri = (*value)[0].get_ref<const std::string&>();
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int hi = hex_value(uri[i + 1]);
      const int lo = hex_value(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(uri[i]);
  }
  return utf8::to_valid(out);
}

AntigravityAdapter::AntigravityAdapter()
    : AntigravityAdapter(fs::join(agent_home(), ".gemini/antigravity-cli/conversation_summaries.db")) {}

AntigravityAdapter::AntigravityAdapter(const std::string& db_path, StoreOpenOptions options)
    : db_path_(fs::absolute_path(db_path)), stores_("antigravity", options) {}

AgentId AntigravityAdapter::agent() const { return AgentId::Antigravity; }

std::optional<AgRows> AntigravityAdapter::rows() const {
  return cached_store_read(cache_, stores_, db_path_, [](sql::Connection& conn) {
    sql::Statement st = conn.prepare(kSummarySql);
    return read_store_rows<AgRow>(st, 0, read_row);
  });
}

std::vector<SessionFileRef> AntigravityAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  const auto all = listed_rows(db_path_, report, [this] { return rows(); });
  if (!all) return refs;
  for (const AgRow& row : all->rows) {
    SessionFileRef ref;
    ref.native_id = row.id;
    ref.path = utf8::to_valid(db_path_) + "#" + row.id;
    ref.mtime_ms = row.modified_ms;
    ref.size = static_cast<int64_t>(row.title.size() + row.preview.size());
    ref.agent = AgentId::Antigravity;
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::optional<std::map<std::string, SessionMeta>> AntigravityAdapter::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  const auto all = rows_or_none([this] { return rows(); });
  if (!all) return std::nullopt;
  std::unordered_map<std::string, const AgRow*> by_id;
  for (const AgRow& row : all->rows) by_id.emplace(row.id, &row);
  std::map<std::string, SessionMeta> out;
  for (const SessionFileRef& ref : refs) {
    if (auto it = by_id.find(ref.native_id); it != by_id.end()) out[ref.path] = build_meta(ref, *it->second);
  }
  return out;
}

SessionMeta AntigravityAdapter::build_meta(const SessionFileRef& ref, const AgRow& row) {
  SessionMeta meta;
  meta.key = "antigravity:" + row.id;
  meta.agent = AgentId::Antigravity;
  meta.native_id = row.id;
  if (std::string t = clean_title_candidate(row.title); !t.empty()) {
    meta.title = std::move(t);
  } else if (std::string p = clean_title_candidate(row.preview); !p.empty()) {
    meta.title = std::move(p);
  } else {
    meta.title = "Untitled";
  }
  meta.project_path = row.workspace_path;
  meta.project_name = project_name_of(row.workspace_path);
  meta.created_at = meta.updated_at = row.modified_ms < 1 ? ref.mtime_ms : row.modified_ms;
  meta.message_count = row.step_count;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

std::pair<SessionMeta, TranscriptMessage> AntigravityAdapter::parse(const SessionFileRef& ref) const {
  constexpr const char* kCannotOpen = "cannot open antigravity summaries store";
  const auto all = [&] {
    try {
      return rows();
    } catch (const std::exception& e) {
      throw Error(error_chain(e)).wrap(kCannotOpen);
    }
  }();
  if (!all) throw Error(kCannotOpen);
  const AgRow* row = nullptr;
  for (const AgRow& r : all->rows) {
    if (r.id == ref.native_id) {
      row = &r;
      break;
    }
  }
  if (!row) throw Error("antigravity conversation " + ref.native_id + " not in store");
  std::string text;
  if (const std::string_view preview = text::trim(row->preview); !preview.empty()) {
    text.append(preview).append("\n\n");
  }
  text.append(kAntigravityNote);
  TranscriptMessage msg = text_msg(Role::System, text, row->modified_ms);
  msg.seq = 0;
  return {build_meta(ref, *row), std::move(msg)};
}

ParsedSession AntigravityAdapter::parse_session(const SessionFileRef& ref) const {
  auto [meta, msg] = parse(ref);
  ParsedSession out;
  out.meta = std::move(meta);
  out.units = units_from_messages(std::vector<TranscriptMessage>{std::move(msg)});
  return out;
}

ParsedTranscript AntigravityAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto [meta, msg] = parse(ref);
  ParsedTranscript out;
  out.meta = std::move(meta);
  out.messages.push_back(std::move(msg));
  return out;
}

void AntigravityAdapter::begin_scan() const { stores_.begin_scan(); }

void AntigravityAdapter::end_scan() const { stores_.end_scan(); }

std::vector<std::string> AntigravityAdapter::data_roots() const { return {db_path_}; }

AdapterPtr AntigravityAdapter::with_custom_root(const std::string& root) const {
  if (fs::is_regular_file(root)) return std::make_unique<AntigravityAdapter>(root, stores_.options());
  if (std::string nested = fs::join(root, "antigravity-cli/conversation_summaries.db"); fs::is_regular_file(nested)) {
    return std::make_unique<AntigravityAdapter>(nested, stores_.options());
  }
  return std::make_unique<AntigravityAdapter>(fs::join(root, "conversation_summaries.db"), stores_.options());
}

}  // namespace lirn
