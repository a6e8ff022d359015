#include "lirn/adapters/dsh/parse.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>

#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/adapters/zstd_source.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::dsh {
namespace {

using json::member;
using json::string_member;

const Json kNull = nullptr;

constexpr std::array<std::string_view, 46> kIgnorableTypes = {
    "agent-preset/selected", "agent/inbox/spliced", "approval/asked", "approval/decided",
    "approval/policy", "assistant/chunk", "command/done", "command/run", "compaction/end",
    "compaction/prune", "compaction/start", "compaction/summary", "feedback/record", "goal/change",
    "hook/invoked", "hook/result", "llm/retry", "llm/retry-started", "permission/preset", "plan/mode",
    "request/header", "sandbox/mode", "schedule/change", "session/end-seed",
    "session/title-llm-request", "step/end", "step/start", "subagent/descriptor", "team/member",
    "team/message/delivered", "team/message/queued", "team/task", "todo/write",
    "tool-workflow/agent-end", "tool-workflow/agent-start", "tool-workflow/run-end",
    "tool-workflow/run-start", "tool/call", "tool/code-dispatch", "tool/code-dispatch-start",
    "turn/end", "turn/start", "web/deepseek-search-llm-request", "text-chunks", "reasoning-chunks",
    "tool-call-chunks"};

bool is_ignorable_type(std::string_view type) {
  for (const auto name : kIgnorableTypes) {
    if (name == type) return true;
  }
  return false;
}

const Json& member_or_null(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v != nullptr ? *v : kNull;
}

// A JSON integer that fits a signed 64-bit value; 0 for anything else.
int64_t int_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  return v->is_number_integer() ? v->get<int64_t>() : 0;
}

// Token counts are foreign data: a sum past the range stays at the largest value.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The text cut to `limit` bytes on a character boundary with the truncation marker.
std::string cut_with_marker(std::string text, size_t limit) {
  text.resize(utf8::floor_boundary(text, limit));
  text += kTruncationMarker;
  return text;
}

std::string_view extension_of(std::string_view path) {
  const auto name = final_component(path);
  if (!name) return {};
  const size_t dot = name->rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name->substr(dot + 1);
}

struct CallPos {
  size_t message;
  size_t call;
};

class LogParser {
 public:
  explicit LogParser(Images images) : images_(images) {}

  void line(std::string_view raw);
  DshParse finish();
  void count_unknown() { ++out_.unknown_lines; }

 private:
  void user_message(const Json& data, int64_t time);
  void assistant_message(const Json& data, int64_t time);
  void tool_result(const Json& data);

  Images images_;
  DshParse out_;
  std::unordered_map<std::string, CallPos> calls_;
};

void LogParser::line(std::string_view raw) {
  const std::string_view body = text::trim(raw);
  if (body.empty()) return;
  const auto parsed = parse_json_line(body);
  if (!parsed) {
    count_unknown();
    return;
  }
  const Json& event = *parsed;
  if (const Json* op = member(member_or_null(event, "surfaceOp"), "op"); op != nullptr && *op == "replace") {
    return;
  }
  const int64_t time = int_member(event, "time");
  if (time > out_.last_event_time) out_.last_event_time = time;
  const Json& data = member_or_null(event, "data");
  const std::string* type_ptr = string_member(event, "type");
  const std::string_view type = type_ptr != nullptr ? std::string_view(*type_ptr) : std::string_view();

  if (type == "session") {
    if (auto header = parse_header(event)) out_.header = std::move(header);
  } else if (type == "user/message") {
    user_message(data, time);
  } else if (type == "session/title") {
    if (const std::string* title = string_member(data, "title")) {
      const std::string_view trimmed = text::trim(*title);
      if (!trimmed.empty()) {
        std::string cleaned = clean_title_candidate(trimmed);
        out_.title = cleaned.empty() ? std::nullopt : std::optional(std::move(cleaned));
      }
    }
  } else if (type == "request/context") {
    if (const std::string* model = string_member(data, "model"); model != nullptr && !out_.model) out_.model = *model;
  } else if (type == "assistant/message") {
    assistant_message(data, time);
  } else if (type == "tool/result") {
    tool_result(data);
  } else if (!json::true_member(event, "ignorable") && !is_ignorable_type(type)) {
    count_unknown();
  }
}

void LogParser::user_message(const Json& data, int64_t time) {
  ParsedContent content;
  collect_content(member_or_null(data, "content"), images_, 0, content);
  if (content.empty()) return;
  TranscriptMessage msg = text_msg(Role::User, content.text, time);
  set_message_content(msg, std::move(content), kMessageTextLimit);
  if (const std::string* kind = string_member(member_or_null(data, "source"), "kind"); kind != nullptr && *kind != "user") {
    msg.kind = MessageKind::Meta;
  }
  out_.messages.push_back(std::move(msg));
}

void LogParser::assistant_message(const Json& data, int64_t time) {
  const Json& message = member_or_null(data, "message");
  ParsedContent content;
  std::vector<std::string> thinking;
  std::vector<ToolCallView> calls;
  if (const Json* parts = member(message, "content"); parts != nullptr && parts->is_array()) {
    for (const Json& part : *parts) {
      const std::string* kind = string_member(part, "type");
      if (kind != nullptr && *kind == "reasoning") {
        const std::string* text = string_member(part, "text");
        if (text != nullptr && !text::trim(*text).empty()) thinking.emplace_back(text::trim(*text));
      } else if (kind != nullptr && *kind == "tool-call") {
        const std::string* id = string_member(part, "id");
        const std::string* name = string_member(part, "name");
        const std::string* args = string_member(part, "arguments");
        const std::string args_text = args != nullptr ? *args : std::string();
        const Json input = parse_json_line(args_text).value_or(Json(args_text));
        calls.push_back(tool_call_view(id != nullptr ? *id : std::string(), name != nullptr ? *name : std::string_view(),
                                       input, std::nullopt, false));
      } else if (kind != nullptr && *kind == "text") {
        if (const std::string* text = string_member(part, "text")) content.push_text(*text);
      } else if (is_image_part(part)) {
        ParsedContent image;
        collect_content(part, images_, 0, image);
        content.append_with_separator(std::move(image), "\n\n");
      }
    }
  }
  const std::string* model = string_member(member_or_null(message, "source"), "model");
  if (model != nullptr) out_.model = *model;
  if (const Json* usage = member(data, "usage")) {
    // A negative count makes the whole usage count as absent: a damaged record must not
    // subtract from the others.
    int64_t sum = 0;
    bool negative = false;
    for (const char* key : {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens"}) {
      const int64_t count = int_member(*usage, key);
      negative = negative || count < 0;
      sum = saturating_add(sum, count);
    }
    if (!negative && sum > 0) out_.tokens_used = saturating_add(out_.tokens_used.value_or(0), sum);
  }
  if (content.empty() && thinking.empty() && calls.empty()) return;

  auto& messages = out_.messages;
  if (messages.empty() || messages.back().role != Role::Assistant) {
    messages.push_back(text_msg(Role::Assistant, "", time));
  }
  const size_t target_ix = messages.size() - 1;
  TranscriptMessage& target = messages[target_ix];

  if (!content.empty()) {
    if (target.text.size() >= kMessageTextLimit) {
      append_images_to_message_end(target, std::move(content.images));
    } else {
      append_content_to_message(target, std::move(content), "\n\n");
      if (target.text.size() > kMessageTextLimit) {
        target.text = cut_with_marker(std::move(target.text), kMessageTextLimit);
        target.truncated = true;
        for (auto& image : target.images) image.text_offset = std::min(image.text_offset, target.text.size());
      }
    }
  }
  if (!thinking.empty() && (!target.thinking || target.thinking->size() < kToolTextLimit)) {
    std::string joined;
    for (const auto& piece : thinking) {
      if (!joined.empty()) joined += "\n\n";
      joined += piece;
    }
    std::string merged = target.thinking ? *target.thinking + "\n\n" + joined : std::move(joined);
    if (merged.size() > kToolTextLimit) merged = cut_with_marker(std::move(merged), kToolTextLimit);
    target.thinking = std::move(merged);
  }
  if (model != nullptr) target.model = *model;
  for (auto& call : calls) {
    calls_[call.id] = CallPos{target_ix, target.tool_calls.size()};
    target.tool_calls.push_back(std::move(call));
  }
}

void LogParser::tool_result(const Json& data) {
  const Json* parts = member(member_or_null(data, "message"), "content");
  const Json* part = nullptr;
  if (parts != nullptr && parts->is_array() && !parts->empty()) part = &(*parts)[0];
  if (parts != nullptr && parts->is_object()) part = member(*parts, "0");
  if (part == nullptr) return;
  const std::string* call_id = string_member(*part, "toolCallId");
  if (call_id == nullptr) return;
  const auto it = calls_.find(*call_id);
  if (it == calls_.end()) return;
  TranscriptMessage& holder = out_.messages[it->second.message];
  ToolCallView& call = holder.tool_calls[it->second.call];

  ParsedContent content = content_parts(member_or_null(*part, "content"), images_);
  if (!content.text.empty()) call.output = clip(std::move(content.text), kToolTextLimit).text;
  const Json* error = member(data, "error");
  if (json::true_member(*part, "isError") || (error != nullptr && !error->is_null())) call.is_error = true;
  append_images_to_message_end(holder, std::move(content.images));
}

DshParse LogParser::finish() {
  for (size_t i = 0; i < out_.messages.size(); ++i) out_.messages[i].seq = static_cast<int64_t>(i);
  return std::move(out_);
}

}  // namespace

LineReader open_log(const std::string& path, size_t capacity) {
  if (extension_of(path) == "zstd") return open_zstd_lines(path, capacity);
  return LineReader(path, capacity);
}

std::optional<DshHeader> parse_header(const Json& event) {
  const std::string* type = string_member(event, "type");
  const std::string* id = string_member(event, "id");
  if (type == nullptr || *type != "session" || id == nullptr) return std::nullopt;
  DshHeader header;
  header.id = *id;
  if (const std::string* cwd = string_member(event, "cwd")) header.cwd = *cwd;
  header.created_at = int_member(event, "createdAt");
  const std::string* origin = string_member(event, "origin");
  header.subagent = (origin != nullptr && *origin == "subagent") || int_member(event, "delegationDepth") > 0;
  return header;
}

DshParse parse_dsh_log(const std::string& path, Images images) {
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  LineReader lines = open_log(path, kLogBufferBytes);
  LogParser parser(images);
  while (const auto line = lines.next()) {
    if (!utf8::is_valid(*line)) {
      parser.count_unknown();
      return parser.finish();
    }
    parser.line(*line);
  }
  if (lines.failed()) parser.count_unknown();
  return parser.finish();
}

SessionMeta build_meta(const SessionFileRef& ref, const DshParse& parse) {
  SessionMeta meta;
  // An empty header id would give every such session the one key "dsh:".
  const bool has_id = parse.header && !parse.header->id.empty();
  meta.native_id = has_id ? parse.header->id : ref.native_id;
  meta.key = "dsh:" + meta.native_id;
  meta.agent = AgentId::Dsh;
  if (parse.title && !parse.title->empty()) {
    meta.title = *parse.title;
  } else {
    meta.title = title_from_messages(parse.messages).value_or("Untitled");
  }
  meta.project_path = parse.header ? parse.header->cwd : std::string();
  meta.project_name = project_name_of(meta.project_path);
  // A damaged stamp must not sort the session first; the log's own time stands in.
  const int64_t created = parse.header ? plausible_ms(parse.header->created_at) : 0;
  const int64_t updated = plausible_ms(parse.last_event_time);
  meta.created_at = created > 0 ? created : ref.mtime_ms;
  meta.updated_at = updated > 0 ? updated : ref.mtime_ms;
  for (const auto& msg : parse.messages) {
    if (msg.kind == MessageKind::Text) ++meta.message_count;
  }
  meta.tokens_used = parse.tokens_used;
  meta.model = parse.model;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn::dsh
