#include "lirn/adapters/kiro/parse.hpp"

#include <limits>
#include <utility>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::kiro {
namespace {

using json::member;
using json::string_member;

const Json kNull = nullptr;

// The path with its extension (after the last "." of the file name, unless the name
// begins with it) replaced by "json".
std::string sidecar_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name_start) return path + ".json";
  return path.substr(0, dot) + ".json";
}

// One JSON document from a side file; none when it cannot be read or is not JSON.
std::optional<Json> read_json_file(const std::string& path) {
  try {
    return parse_json_line(read_agent_side_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  return s != nullptr ? *s : std::string();
}

int64_t iso_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  return s != nullptr ? plausible_ms(iso_ms(*s)) : 0;
}

// The value at session_state/rts_model_state/model_info/`key`; nullptr when a step is missing.
const Json* model_info_member(const Json& doc, const char* key) {
  const Json* at = &doc;
  for (const char* step : {"session_state", "rts_model_state", "model_info"}) {
    at = member(*at, step);
    if (at == nullptr) return nullptr;
  }
  return member(*at, key);
}

std::optional<std::string> non_empty_text(const Json* v) {
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Epoch seconds scaled to milliseconds; 0 for a fraction, a value outside signed
// 64 bits, one whose milliseconds would overflow, or an implausible time.
int64_t record_time(const Json& record) {
  const Json* ts = member(record, "data");
  for (const char* step : {"meta", "timestamp"}) {
    if (ts == nullptr) return 0;
    ts = member(*ts, step);
  }
  if (ts == nullptr || !ts->is_number_integer()) return 0;
  if (ts->is_number_unsigned() && ts->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return 0;
  }
  int64_t ms = 0;
  if (__builtin_mul_overflow(ts->get<int64_t>(), int64_t{1000}, &ms)) return 0;
  return plausible_ms(ms);
}

std::optional<Role> record_role(const Json& record) {
  const std::string* kind = string_member(record, "kind");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "Prompt") return Role::User;
  if (*kind == "AssistantMessage") return Role::Assistant;
  return std::nullopt;
}

}  // namespace

Sidecar read_sidecar(const std::string& path) {
  Sidecar out;
  const auto doc = read_json_file(sidecar_path(path));
  if (!doc) return out;
  out.cwd = text_member(*doc, "cwd");
  out.title = text_member(*doc, "title");
  out.created_at = iso_member(*doc, "created_at");
  out.updated_at = iso_member(*doc, "updated_at");
  // A model id that is present decides alone, even when it is unusable.
  if (const Json* id = model_info_member(*doc, "model_id")) {
    out.model = non_empty_text(id);
  } else {
    out.model = non_empty_text(model_info_member(*doc, "model_name"));
  }
  return out;
}

ParseResult parse_kiro_jsonl(const std::string& path, Images images) {
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  JsonlReader reader(path);
  ParseResult out;
  uint32_t unusable = 0;
  Json record;
  while (reader.next(record)) {
    const auto role = record_role(record);
    const Json* data = member(record, "data");
    if (!role || data == nullptr) {
      ++unusable;
      continue;
    }
    const Json* content = member(*data, "content");
    ParsedContent gathered;
    collect_content(content != nullptr ? *content : kNull, images, 0, gathered);
    if (gathered.empty()) continue;
    TranscriptMessage msg = text_msg(*role, gathered.text, record_time(record));
    set_message_content(msg, std::move(gathered), kMessageTextLimit);
    out.messages.push_back(std::move(msg));
  }
  for (size_t i = 0; i < out.messages.size(); ++i) out.messages[i].seq = static_cast<int64_t>(i);
  out.skipped = reader.skipped() + unusable;
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const Sidecar& sidecar,
                       const std::vector<TranscriptMessage>& messages) {
  SessionMeta meta;
  meta.native_id = ref.native_id;
  meta.key = session_key(AgentId::Kiro, "", ref.native_id);
  meta.agent = AgentId::Kiro;
  meta.title = clean_title_candidate(sidecar.title);
  if (meta.title.empty()) meta.title = title_from_messages(messages).value_or("Untitled");
  meta.project_path = sidecar.cwd;
  meta.project_name = project_name_of(sidecar.cwd);
  meta.created_at = sidecar.created_at > 0 ? sidecar.created_at : ref.mtime_ms;
  int64_t latest = 0;
  for (const auto& m : messages) {
    if (m.timestamp && *m.timestamp > latest) latest = *m.timestamp;
  }
  const int64_t updated = std::max(sidecar.updated_at, latest);
  meta.updated_at = updated > 0 ? updated : ref.mtime_ms;
  for (const auto& m : messages) {
    if (m.kind == MessageKind::Text) ++meta.message_count;
  }
  meta.model = sidecar.model;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn::kiro
