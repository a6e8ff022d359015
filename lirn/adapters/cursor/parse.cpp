#include "lirn/adapters/cursor/parse.hpp"

#include <utility>

#include "lirn/adapters/cursor/slug.hpp"
#include "lirn/adapters/cursor/time_tag.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::cursor {
namespace {

using json::member;
using json::string_member;

const Json kNull = nullptr;
constexpr std::string_view kBlankLine = "\n\n";

// The assistant message being gathered: Cursor splits one reply over several records.
struct PendingAssistant {
  ParsedContent content;
  std::vector<ToolCallView> tool_calls;
};

class Parser {
 public:
  explicit Parser(Images images) : images_(images) {}

  void record(const Json& rec);
  CursorParse finish(uint32_t skipped);

 private:
  void user(const Json& parts);
  void assistant(const Json& parts);
  void flush_assistant();

  Images images_;
  CursorParse out_;
  std::optional<PendingAssistant> pending_;
};

const Json& parts_of(const Json& rec) {
  const Json* message = member(rec, "message");
  const Json* content = message != nullptr ? member(*message, "content") : nullptr;
  return content != nullptr && content->is_array() ? *content : kNull;
}

void Parser::record(const Json& rec) {
  const Json* role = member(rec, "role");
  if (role == nullptr || !role->is_string()) {
    const std::string* type = string_member(rec, "type");
    if (type != nullptr && *type == "turn_ended") {
      flush_assistant();
    } else {
      ++out_.skipped;
    }
    return;
  }
  const auto& name = role->get_ref<const std::string&>();
  if (name == "user") {
    user(parts_of(rec));
  } else if (name == "assistant") {
    assistant(parts_of(rec));
  } else {
    ++out_.skipped;
  }
}

void Parser::user(const Json& parts) {
  flush_assistant();
  ParsedContent gathered;
  int64_t ts = 0;
  if (parts.is_array()) {
    for (const auto& part : parts) {
      const std::string* type = string_member(part, "type");
      if (type != nullptr && *type == "text") {
        const std::string* text = string_member(part, "text");
        if (text == nullptr) continue;
        // An implausible tag counts as none, like one that does not read.
        if (const auto tag_time = time_tag_ms(*text); tag_time && plausible_ms(*tag_time) > 0) ts = *tag_time;
        const auto query = extract_tag(*text, "user_query");
        gathered.push_text(query ? *query : std::string_view(*text));
      } else if (is_image_part(part)) {
        gathered.append_with_separator(content_parts(part, images_), kBlankLine);
      }
    }
  }
  if (gathered.empty()) return;
  if (ts > 0) {
    if (out_.created == 0) out_.created = ts;
    if (ts > out_.updated) out_.updated = ts;
  }
  TranscriptMessage msg = text_msg(Role::User, gathered.text, ts);
  set_message_content(msg, std::move(gathered), kMessageTextLimit);
  out_.messages.push_back(std::move(msg));
}

void Parser::assistant(const Json& parts) {
  if (!pending_) pending_.emplace();
  if (!parts.is_array()) return;
  auto& p = *pending_;
  for (const auto& part : parts) {
    const std::string* type = string_member(part, "type");
    if (type != nullptr && *type == "text") {
      if (const std::string* text = string_member(part, "text")) p.content.push_text(*text);
    } else if (type != nullptr && *type == "tool_use") {
      const std::string* name = string_member(part, "name");
      const Json* input = member(part, "input");
      p.tool_calls.push_back(tool_call_view("", name != nullptr ? std::string_view(*name) : "tool",
                                            input != nullptr ? *input : kNull, std::nullopt, false));
    } else if (is_image_part(part)) {
      p.content.append_with_separator(content_parts(part, images_), kBlankLine);
    }
  }
}

void Parser::flush_assistant() {
  if (!pending_) return;
  PendingAssistant p = std::move(*pending_);
  pending_.reset();
  if (p.content.empty() && p.tool_calls.empty()) return;
  TranscriptMessage msg;
  msg.role = Role::Assistant;
  msg.kind = MessageKind::Text;
  set_message_content(msg, std::move(p.content), kMessageTextLimit);
  msg.tool_calls = std::move(p.tool_calls);
  out_.messages.push_back(std::move(msg));
}

CursorParse Parser::finish(uint32_t skipped) {
  flush_assistant();
  for (size_t i = 0; i < out_.messages.size(); ++i) out_.messages[i].seq = static_cast<int64_t>(i);
  out_.skipped += skipped;
  return std::move(out_);
}

}  // namespace

CursorParse parse_cursor_jsonl(const std::string& path, Images images) {
  JsonlReader reader(path);
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  Parser parser(images);
  Json rec;
  while (reader.next(rec)) parser.record(rec);
  return parser.finish(reader.skipped());
}

SessionMeta build_meta(const SessionFileRef& ref, const CursorParse& parse) {
  SessionMeta meta;
  meta.key = session_key(AgentId::Cursor, "", ref.native_id);
  meta.agent = AgentId::Cursor;
  meta.native_id = ref.native_id;
  meta.title = title_from_messages(parse.messages).value_or("Untitled");
  meta.project_path = project_path_of(ref.path);
  meta.project_name = project_name_of(meta.project_path);
  meta.created_at = parse.created > 0 ? parse.created : ref.mtime_ms;
  meta.updated_at = parse.updated > 0 ? parse.updated : ref.mtime_ms;
  for (const auto& m : parse.messages) {
    if (m.kind == MessageKind::Text) ++meta.message_count;
  }
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn::cursor
