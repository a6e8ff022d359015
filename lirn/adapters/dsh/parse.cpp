/*
 * Reads one session event log into a transcript and its metadata. parse_dsh_log opens the file,
 * plain or zstd by extension, and feeds each line to a LogParser. The parser dispatches each event
 * by type into messages, tool-call links, token totals and the stated header id, folder, title and
 * model. finish numbers the messages and settles those stated values. build_meta turns the result
 * into a SessionMeta, with fallbacks where the log's own values are missing or implausible.
 */
#include "lirn/adapters/dsh/parse.hpp"

#include <string_view>
#include <utility>

#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/json_repair.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/adapters/zstd_source.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::dsh {
namespace {

using json::member;
using json::member_or_null;
using json::string_member;

// A type listed here, or an event flagged "ignorable", is passed over without being counted as
// unknown.
constexpr std::string_view kIgnorableTypes[] = {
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
    "tool-call-chunks",
    // Bookkeeping of format generation 4; the system and developer prompts it records are
    // the agent's, not part of the conversation.
    "system/message", "developer/message", "job/registered", "job/settled", "model/selection",
    "subagent/catalog"};

// Linear scan, reached only for types the dispatch in line did not handle.
bool is_ignorable_type(std::string_view type) {
  for (const auto name : kIgnorableTypes) {
    if (name == type) return true;
  }
  return false;
}

// A JSON integer that fits a signed 64-bit value; 0 for anything else.
int64_t int_member(const Json& obj, const char* key) { return json::int64_member(obj, key).value_or(0); }

// "/a/session.v4.jsonl.zstd" gives "zstd", while ".zstd" or a name with no dot gives empty.
std::string_view extension_of(std::string_view path) {
  const auto name = final_component(path);
  if (!name) return {};
  const size_t dot = name->rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name->substr(dot + 1);
}

// Builds one log's parse as lines arrive. Lines must be fed in order, because a tool result finds
// its call only through calls_, which earlier assistant messages fill. finish is called once,
// since it moves out_.
class LogParser {
 public:
  explicit LogParser(Images images) : images_(images) {}

  // False when the line is not JSON (it is counted then); a blank line is passed over.
  bool line(std::string_view raw);
  DshParse finish();
  void count_unknown(uint32_t lines = 1) { out_.unknown_lines += lines; }

 private:
  void header(const Json& event);
  void user_message(const Json& data, int64_t time);
  void assistant_message(const Json& data, int64_t time);
  void tool_result(const Json& data);

  Images images_;
  // Taken once at construction, so every stamp in the log is judged against the same present time.
  const int64_t now_ = civil::now_ms();
  DshParse out_;
  // Maps tool-call ids to where they sit in out_.messages, so a later tool/result attaches to its
  // call.
  ToolCallIndex calls_;
  MendedStrings mended_;  // of the lines read so far
  // Of every header, the last id and folder; an id the mend rewrote is none.
  StatedFact id_{StatedFact::Pick::Last};
  StatedFact cwd_{StatedFact::Pick::Last};
  StatedFact title_{StatedFact::Pick::Last};  // "" once a title was taken back
  StatedFact model_{StatedFact::Pick::Last};
};

bool LogParser::line(std::string_view raw) {
  const std::string_view body = text::trim(raw);
  // A blank line is not damage: it returns true and is not counted.
  if (body.empty()) return true;
  // parse_json_line may repair the line and notes the rewritten strings in mended_, which header
  // and the state calls below consult.
  const auto parsed = parse_json_line(body, &mended_);
  if (!parsed) {
    count_unknown();
    return false;
  }
  const Json& event = *parsed;
  // An event marked as a "replace" surface op is skipped before its time can raise
  // last_event_time.
  if (const Json* op = member(member_or_null(event, "surfaceOp"), "op"); op != nullptr && *op == "replace") {
    return true;
  }
  // Each time is checked, so one damaged stamp does not hide the good ones, nor dates
  // the message it came with.
  const int64_t time = plausible_ms(int_member(event, "time"), now_);
  // last_event_time keeps the largest plausible stamp rather than the latest line's, so
  // out-of-order lines cannot move it back.
  if (time > out_.last_event_time) out_.last_event_time = time;
  const Json& data = member_or_null(event, "data");
  const std::string* type_ptr = string_member(event, "type");
  // A missing or non-string type becomes empty. That matches no branch and is counted unknown
  // unless the event is flagged ignorable.
  const std::string_view type = type_ptr != nullptr ? std::string_view(*type_ptr) : std::string_view();

  if (type == "session") {
    header(event);
  } else if (type == "user/message") {
    user_message(data, time);
  } else if (type == "session/title") {
    if (const auto title = json::trimmed_member(data, "title")) {
      title_.state(clean_title_candidate(*title), mended_.member(data, "title"));
    }
  } else if (type == "request/context") {
    // request/context supplies a model only while none is stated yet. Assistant messages still
    // restate it later, and the last one wins.
    if (!model_.value()) {
      if (auto model = model_member(data, "model")) model_.state(std::move(*model), mended_.member(data, "model"));
    }
  } else if (type == "assistant/message") {
    assistant_message(data, time);
  } else if (type == "tool/result") {
    tool_result(data);
  } else if (!json::true_member(event, "ignorable") && !is_ignorable_type(type)) {
    count_unknown();
  }
  return true;
}

void LogParser::header(const Json& event) {
  auto header = parse_header(event, mended_);
  if (!header) return;
  // Passes false because parse_header already leaves out an id the mend rewrote; that empty id is
  // then not stated at all.
  if (!header->id.empty()) id_.state(header->id, false);
  if (const std::string* cwd = string_member(event, "cwd")) cwd_.state(*cwd, mended_);
  // A later header replaces the stored one, but finish overwrites its id and cwd with the last
  // values stated across all headers.
  out_.header = std::move(header);
}

void LogParser::user_message(const Json& data, int64_t time) {
  ParsedContent content;
  collect_content(member_or_null(data, "content"), images_, 0, content);
  // Content that yields nothing adds no message.
  if (content.empty()) return;
  TranscriptMessage msg = content_msg(Role::User, std::move(content), time);
  // A source kind other than "user" marks the message Meta; an absent source or kind leaves an
  // ordinary user message.
  if (const std::string* kind = string_member(member_or_null(data, "source"), "kind"); kind != nullptr && *kind != "user") {
    msg.kind = MessageKind::Meta;
  }
  out_.messages.push_back(std::move(msg));
}

void LogParser::assistant_message(const Json& data, int64_t time) {
  const Json& message = member_or_null(data, "message");
  ReplyParts reply;
  if (const Json* parts = member(message, "content"); parts != nullptr && parts->is_array()) {
    for (const Json& part : *parts) {
      const std::string* kind = string_member(part, "type");
      if (kind != nullptr && *kind == "reasoning") {
        if (const std::string* text = string_member(part, "text")) reply.add_thinking(text::trim(*text));
      } else if (kind != nullptr && *kind == "tool-call") {
        // Arguments arrive as a JSON string. When that string does not parse, the raw text is kept
        // as a JSON string so the call still shows its input.
        const std::string args_text = json::string_or_empty(part, "arguments");
        const Json input = parse_json_line(args_text).value_or(Json(args_text));
        reply.tool_calls.push_back(tool_call_view(json::string_or_empty(part, "id"), json::string_or_empty(part, "name"),
                                                  input, std::nullopt, false));
      } else if (kind != nullptr && *kind == "text") {
        if (const std::string* text = string_member(part, "text")) reply.content.push_text(*text);
      } else if (is_image_part(part)) {
        // Image parts follow earlier content after a blank-line separator.
        reply.content.append_with_separator(content_parts(part, images_), "\n\n");
      }
    }
  }
  const Json& source = member_or_null(message, "source");
  if (auto model = model_member(source, "model")) {
    model_.state(*model, mended_.member(source, "model"));
    reply.model = std::move(model);
  }
  if (const Json* usage = member(data, "usage")) {
    const auto sum = usage_sum(*usage, {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens"});
    // Input 100, output 20, cache read 5 and cache write 0 add 125. saturating_add keeps the total
    // from wrapping, and a zero or absent sum leaves tokens_used as it was.
    if (sum && *sum > 0) out_.tokens_used = saturating_add(out_.tokens_used.value_or(0), *sum);
  }
  // Model and usage are taken even when the reply has nothing to show.
  if (reply.empty()) return;
  // merge_reply reports which message holds the reply and where its calls start, and calls_
  // indexes them from there.
  const MergedReply at = merge_reply(out_.messages, std::move(reply), time);
  calls_.add(at.message, out_.messages[at.message], at.first_call);
}

void LogParser::tool_result(const Json& data) {
  // The call id, content and error mark are members of the message itself from format
  // generation 4 on, and of its first content part before.
  const Json& message = member_or_null(data, "message");
  const Json* result = nullptr;
  // A toolCallId on the message itself selects the generation 4 layout.
  if (string_member(message, "toolCallId") != nullptr) {
    result = &message;
  } else if (const Json* parts = member(message, "content"); parts != nullptr) {
    if (parts->is_array() && !parts->empty()) result = &(*parts)[0];
    // Content given as an object is read by its "0" member.
    if (parts->is_object()) result = member(*parts, "0");
  }
  if (result == nullptr) return;
  const std::string* call_id = string_member(*result, "toolCallId");
  // A result with no call id, or whose call was never seen, is dropped without being counted.
  if (call_id == nullptr) return;
  const auto at = calls_.find(*call_id);
  if (!at) return;
  const Json* error = member(data, "error");
  // Failure comes from the part's isError flag or any non-null error on the event data.
  const bool failed = json::true_member(*result, "isError") || (error != nullptr && !error->is_null());
  attach_tool_result(out_.messages, *at, content_parts(member_or_null(*result, "content"), images_), failed);
}

DshParse LogParser::finish() {
  // Numbering waits until every line is read, so it covers the final message list.
  number_messages(out_.messages);
  if (out_.header) {
    out_.header->id = id_.value().value_or("");
    out_.header->cwd = cwd_.value().value_or("");
  }
  if (const auto& title = title_.value(); title && !title->empty()) out_.title = *title;
  out_.model = model_.value();
  return std::move(out_);
}

}  // namespace

// Only the extension decides: "zstd" opens a decompressing reader, anything else a plain one.
LineReader open_log(const std::string& path, size_t capacity, size_t max_line) {
  if (extension_of(path) == "zstd") return open_zstd_lines(path, capacity, max_line);
  return LineReader(path, capacity, max_line);
}

// Requires type "session" and a string id, and an id the mend rewrote leaves header.id empty. A
// session counts as a subagent's when origin is "subagent" or delegationDepth is positive.
std::optional<DshHeader> parse_header(const Json& event, const MendedStrings& mended) {
  const std::string* type = string_member(event, "type");
  const std::string* id = string_member(event, "id");
  if (type == nullptr || *type != "session" || id == nullptr) return std::nullopt;
  DshHeader header;
  if (!mended.contains(*id)) header.id = *id;
  if (const std::string* cwd = string_member(event, "cwd")) header.cwd = *cwd;
  header.created_at = int_member(event, "createdAt");
  const std::string* origin = string_member(event, "origin");
  header.subagent = (origin != nullptr && *origin == "subagent") || int_member(event, "delegationDepth") > 0;
  return header;
}

DshParse parse_dsh_log(const std::string& path, Images images) {
  const ImageBudgetScope budget(images);
  LineReader lines = open_log(path, kLogBufferBytes);
  LogParser parser(images);
  while (const auto line = lines.next()) {
    // A line that is neither JSON nor UTF-8 is damage, not text: the log is not read
    // past it. Bytes that are not UTF-8 inside the strings of a JSON line read as U+FFFD.
    if (!parser.line(*line) && !utf8::is_valid(*line)) {
      // Over-long lines are still counted before the early return, as they would be at the end.
      parser.count_unknown(lines.too_long());
      return parser.finish();
    }
  }
  // Adds lines cut for length and one for a read failure to the unknown count.
  parser.count_unknown(lines.too_long() + (lines.failed() ? 1 : 0));
  return parser.finish();
}

SessionMeta build_meta(const SessionFileRef& ref, const DshParse& parse) {
  // An empty header id would give every such session the one key "dsh:".
  const bool has_id = parse.header && !parse.header->id.empty();
  SessionMeta meta =
      session_meta_of(AgentId::Dsh, ref, has_id ? parse.header->id : ref.native_id, parse.messages);
  // Title order: the last non-empty stated title, then one drawn from the messages, then
  // "Untitled".
  if (parse.title && !parse.title->empty()) {
    meta.title = *parse.title;
  } else {
    meta.title = title_from_messages(parse.messages).value_or("Untitled");
  }
  // With no header, the project path is empty.
  set_project(meta, parse.header ? parse.header->cwd : std::string());
  // A damaged stamp must not sort the session first; the log's own time stands in.
  set_times(meta, ref, parse.header ? plausible_ms(parse.header->created_at) : 0, plausible_ms(parse.last_event_time),
            parse.messages);
  meta.tokens_used = parse.tokens_used;
  meta.model = parse.model;
  return meta;
}

}  // namespace lirn::dsh
