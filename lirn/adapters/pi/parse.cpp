#include "lirn/adapters/pi/parse.hpp"

#include <algorithm>

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/pi_format.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::pi {
namespace {

using json::member;
using json::string_member;

struct SessionState {
  PiRender render;
  PiParse parse;
  uint32_t unknown = 0;
};

void read_record(const Json& record, SessionState& s) {
  const std::string* type = string_member(record, "type");
  if (type == nullptr) {
    ++s.unknown;
  } else if (*type == "session") {
    // An empty id would give every such session the same key.
    if (const std::string* id = string_member(record, "id"); id != nullptr && !id->empty()) s.parse.id = *id;
    if (const std::string* cwd = string_member(record, "cwd")) s.parse.cwd = *cwd;
    if (const std::string* ts = string_member(record, "timestamp")) s.parse.started_at = iso_ms(*ts);
  } else if (*type == "message") {
    const Json* message = member(record, "message");
    if (message == nullptr) {
      ++s.unknown;
      return;
    }
    const std::string* ts_text = string_member(record, "timestamp");
    const int64_t ts = ts_text != nullptr ? iso_ms(*ts_text) : 0;
    s.parse.last_message_at = std::max(s.parse.last_message_at, ts);
    if (!s.render.push(*message, ts)) ++s.unknown;
  } else if (*type != "model_change" && *type != "thinking_level_change") {
    ++s.unknown;
  }
}

}  // namespace

PiParse parse_pi_jsonl(const std::string& path, Images images) {
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  JsonlReader reader(path);
  SessionState s{PiRender(PiRenderOptions{.images = images}), {}, 0};
  Json record;
  while (reader.next(record)) read_record(record, s);
  s.parse.tokens = s.render.tokens();
  s.parse.model = s.render.model();
  s.parse.messages = s.render.take_messages();
  s.parse.unknown_lines = s.unknown + reader.skipped();
  return std::move(s.parse);
}

SessionMeta build_meta(AgentId agent, const SessionFileRef& ref, const PiParse& parse) {
  SessionMeta meta;
  meta.agent = agent;
  meta.native_id = parse.id ? *parse.id : ref.native_id;
  meta.key = session_key(agent, "", meta.native_id);
  meta.title = title_from_messages(parse.messages).value_or("Untitled");
  meta.project_path = parse.cwd;
  meta.project_name = project_name_of(parse.cwd);
  meta.created_at = parse.started_at >= 1 ? parse.started_at : ref.mtime_ms;
  meta.updated_at = parse.last_message_at >= 1 ? parse.last_message_at : ref.mtime_ms;
  meta.message_count = std::count_if(parse.messages.begin(), parse.messages.end(),
                                     [](const TranscriptMessage& m) { return m.kind == MessageKind::Text; });
  meta.tokens_used = parse.tokens;
  meta.model = parse.model;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn::pi
