#include "lirn/adapters/kimi/parse.hpp"

#include <utility>

#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::kimi {
namespace {

using json::member;
using json::string_member;

const Json kNull = nullptr;
constexpr std::string_view kSessionPrefix = "session_";

bool is_regular_file(const std::string& path) {
  const auto info = fs::file_info(path);
  return info && info->is_regular;
}

// One JSON document from a regular file (a FIFO or device is never opened); none when
// it cannot be read or is not JSON.
std::optional<Json> read_json_file(const std::string& path) {
  if (!is_regular_file(path)) return std::nullopt;
  try {
    return parse_json_line(fs::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t iso_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  return s != nullptr ? iso_ms(*s) : 0;
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

TranscriptMessage message_of(Role role, ParsedContent content) {
  TranscriptMessage msg = text_msg(role, content.text, 0);
  set_message_content(msg, std::move(content), kMessageTextLimit);
  return msg;
}

bool is_ignored_type(std::string_view type) {
  return type == "metadata" || type == "config.update" || type == "tools.set_active_tools" ||
         type == "context.append_loop_event" || type.starts_with("turn.");
}

}  // namespace

std::optional<std::string_view> parent_of(std::string_view path) {
  path = trim_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  if (slash == 0) return path.substr(0, 1);
  return trim_trailing_slashes(path.substr(0, slash));
}

std::optional<std::string> session_dir_of(std::string_view wire_path) {
  std::optional<std::string_view> dir = wire_path;
  for (int level = 0; level < 3 && dir; ++level) dir = parent_of(*dir);
  if (!dir) return std::nullopt;
  const auto name = final_component(*dir);
  if (!name || !utf8::to_valid(*name).starts_with(kSessionPrefix)) return std::nullopt;
  return std::string(*dir);
}

KimiState read_state(const std::string& wire_path) {
  KimiState out;
  const auto dir = session_dir_of(wire_path);
  if (!dir) return out;
  const auto doc = read_json_file(fs::join(*dir, "state.json"));
  if (!doc) return out;
  if (const std::string* title = string_member(*doc, "title"); title != nullptr && *title != "New Session") {
    out.title = *title;
  }
  out.created_at = iso_member(*doc, "createdAt");
  out.updated_at = iso_member(*doc, "updatedAt");
  return out;
}

CwdMap read_session_index(const std::string& path) {
  CwdMap out;
  if (!is_regular_file(path)) return out;
  try {
    // Line by line, so that one damaged line costs only its own session's folder.
    LineReader lines(path);
    while (const auto line = lines.next()) {
      const auto row = parse_json_line(*line);
      if (!row) continue;
      const std::string* id = string_member(*row, "sessionId");
      const std::string* dir = string_member(*row, "workDir");
      if (id != nullptr && dir != nullptr) out.insert_or_assign(*id, *dir);
    }
  } catch (const std::exception&) {
    // An index that cannot be opened knows no folders.
  }
  return out;
}

ParseResult parse_kimi_wire(const std::string& path, Images images) {
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  JsonlReader reader(path);
  ParseResult out;
  uint32_t unusable = 0;
  Json record;
  while (reader.next(record)) {
    const std::string* type = string_member(record, "type");
    if (type == nullptr) {
      ++unusable;
    } else if (*type == "turn.prompt" || *type == "turn.steer") {
      const Json* input = member(record, "input");
      ParsedContent gathered;
      collect_content(input != nullptr ? *input : kNull, images, 0, gathered);
      if (!gathered.empty()) out.messages.push_back(message_of(Role::User, std::move(gathered)));
    } else if (*type == "context.append_message") {
      const Json* message = member(record, "message");
      if (message == nullptr) {
        ++unusable;
        continue;
      }
      const std::string* role = string_member(*message, "role");
      if (role == nullptr || *role != "assistant") continue;
      const Json* content = member(*message, "content");
      ParsedContent gathered = content_parts(content != nullptr ? *content : kNull, images);
      if (!gathered.empty()) out.messages.push_back(message_of(Role::Assistant, std::move(gathered)));
    } else if (!is_ignored_type(*type)) {
      ++unusable;
    }
  }
  for (size_t i = 0; i < out.messages.size(); ++i) out.messages[i].seq = static_cast<int64_t>(i);
  out.skipped = reader.skipped() + unusable;
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const KimiState& state, const std::string& cwd,
                       const std::vector<TranscriptMessage>& messages) {
  SessionMeta meta;
  meta.native_id = ref.native_id;
  meta.key = session_key(AgentId::Kimi, "", ref.native_id);
  meta.agent = AgentId::Kimi;
  meta.title = clean_title_candidate(state.title);
  if (meta.title.empty()) meta.title = title_from_messages(messages).value_or("Untitled");
  meta.project_path = cwd;
  meta.project_name = project_name_of(cwd);
  meta.created_at = state.created_at > 0 ? state.created_at : ref.mtime_ms;
  meta.updated_at = state.updated_at > 0 ? state.updated_at : ref.mtime_ms;
  for (const auto& m : messages) {
    if (m.kind == MessageKind::Text) ++meta.message_count;
  }
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn::kimi
