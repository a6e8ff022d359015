#include "lirn/adapters/kimi/parse.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "lirn/adapters/agent_file.hpp"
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

// One JSON document from a side file; none when it cannot be read or is not JSON.
std::optional<Json> read_json_file(const std::string& path) {
  try {
    return parse_json_line(read_agent_side_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t iso_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  return s != nullptr ? plausible_ms(iso_ms(*s)) : 0;
}

// A record time in any form to_epoch_ms reads; 0 when absent or implausible.
int64_t time_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v != nullptr ? plausible_ms(to_epoch_ms(*v)) : 0;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// The tokens one "usage.record" reports. A negative count makes the whole record count
// as absent, so that a damaged record cannot subtract from the others; fractional counts
// and counts beyond 64 bits count as 0.
int64_t usage_tokens(const Json& usage) {
  int64_t sum = 0;
  for (const char* key : {"inputOther", "output", "inputCacheRead", "inputCacheCreation"}) {
    const Json* v = member(usage, key);
    if (v == nullptr || !v->is_number()) continue;
    if (v->get<double>() < 0) return 0;
    if (!v->is_number_integer()) continue;
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      continue;
    }
    sum = saturating_add(sum, v->get<int64_t>());
  }
  return sum;
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

TranscriptMessage message_of(Role role, ParsedContent content, int64_t ts) {
  TranscriptMessage msg = text_msg(role, content.text, ts);
  set_message_content(msg, std::move(content), kMessageTextLimit);
  return msg;
}

bool is_ignored_type(std::string_view type) {
  return type == "tools.set_active_tools" || type == "context.append_loop_event" || type == "permission.set_mode" ||
         type.starts_with("turn.");
}

// Folds one bookkeeping record into `wire`; false when `type` names none.
bool take_bookkeeping(std::string_view type, const Json& record, WireFacts& wire) {
  if (type == "metadata") {
    if (wire.started_at == 0) wire.started_at = time_member(record, "created_at");
  } else if (type == "config.update") {
    if (const std::string* cwd = string_member(record, "cwd"); cwd != nullptr && !cwd->empty()) wire.cwd = *cwd;
  } else if (type == "usage.record") {
    if (const std::string* model = string_member(record, "model"); model != nullptr && !model->empty()) {
      wire.model = *model;
    }
    if (const Json* usage = member(record, "usage")) {
      if (const int64_t tokens = usage_tokens(*usage); tokens > 0) {
        wire.tokens = saturating_add(wire.tokens.value_or(0), tokens);
      }
    }
  } else {
    return false;
  }
  return true;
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

SessionIndex read_session_index(const std::string& path) {
  SessionIndex out;
  std::string text;
  try {
    text = read_agent_side_file(path);
  } catch (const std::exception& e) {
    if (fs::file_info(path, fs::Follow::NoLinks)) out.error = e.what();
    return out;
  }
  // Line by line, so that one damaged line costs only its own session's folder.
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const auto row = parse_json_line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!row) continue;
    const std::string* id = string_member(*row, "sessionId");
    const std::string* dir = string_member(*row, "workDir");
    if (id != nullptr && dir != nullptr) out.cwds.insert_or_assign(*id, *dir);
  }
  return out;
}

ParseResult parse_kimi_wire(const std::string& path, Images images) {
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  JsonlReader reader(path);
  ParseResult out;
  uint32_t unusable = 0;
  int64_t first_time = 0;
  Json record;
  while (reader.next(record)) {
    const int64_t time = time_member(record, "time");
    if (time > 0) {
      if (first_time == 0) first_time = time;
      out.wire.ended_at = std::max(out.wire.ended_at, time);
    }
    const std::string* type = string_member(record, "type");
    if (type == nullptr) {
      ++unusable;
    } else if (*type == "turn.prompt" || *type == "turn.steer") {
      const Json* input = member(record, "input");
      ParsedContent gathered;
      collect_content(input != nullptr ? *input : kNull, images, 0, gathered);
      if (!gathered.empty()) out.messages.push_back(message_of(Role::User, std::move(gathered), time));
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
      if (!gathered.empty()) out.messages.push_back(message_of(Role::Assistant, std::move(gathered), time));
    } else if (!take_bookkeeping(*type, record, out.wire) && !is_ignored_type(*type)) {
      ++unusable;
    }
  }
  if (out.wire.started_at == 0) out.wire.started_at = first_time;
  for (size_t i = 0; i < out.messages.size(); ++i) out.messages[i].seq = static_cast<int64_t>(i);
  out.skipped = reader.skipped() + unusable;
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const KimiState& state, const std::string& cwd,
                       const std::vector<TranscriptMessage>& messages, const WireFacts& wire) {
  SessionMeta meta;
  meta.native_id = ref.native_id;
  meta.key = session_key(AgentId::Kimi, "", ref.native_id);
  meta.agent = AgentId::Kimi;
  meta.title = clean_title_candidate(state.title);
  if (meta.title.empty()) meta.title = title_from_messages(messages).value_or("Untitled");
  meta.project_path = cwd.empty() ? wire.cwd : cwd;
  meta.project_name = project_name_of(meta.project_path);
  meta.created_at = state.created_at > 0 ? state.created_at : wire.started_at > 0 ? wire.started_at : ref.mtime_ms;
  const int64_t updated = std::max(state.updated_at, wire.ended_at);
  meta.updated_at = updated > 0 ? updated : ref.mtime_ms;
  meta.model = wire.model;
  meta.tokens_used = wire.tokens;
  for (const auto& m : messages) {
    if (m.kind == MessageKind::Text) ++meta.message_count;
  }
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn::kimi
