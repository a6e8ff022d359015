/*
 * Replays a Grok update stream into transcript messages. Consecutive chunks from one side collect
 * into a pending message that is flushed when the other side starts or the stream ends; thought
 * chunks and tool calls join the assistant side. Later tool_call_update records amend their call
 * wherever it is, still pending or already in a flushed message. read_summary reads "summary.json"
 * beside the stream, and build_meta merges both with the project grouping.
 */
#include "lirn/adapters/grok/parse.hpp"

#include <utility>

#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"

namespace lirn::grok {
namespace {

using json::member;
using json::string_member;

// Whitespace-only text counts as nothing to show.
bool has_visible(std::string_view text) { return !text::trim(text).empty(); }

const std::string* text_at_content(const Json& update) {
  return string_member(json::member_or_null(update, "content"), "text");
}

enum class Pending { None, User, Assistant };

// Folds a tool call update into `call`; gives the images its content carried.
std::vector<ImageAttachment> apply_tool_update(ToolCallView& call, const Json& update, Images images) {
  std::vector<ImageAttachment> out;
  if (const Json* content = member(update, "content")) {
    ParsedContent gathered;
    collect_content(*content, images, 0, gathered);
    if (!gathered.text.empty()) call.output = clip(std::move(gathered.text), kToolTextLimit).text;
    out = std::move(gathered.images);
  }
  if (const std::string* status = string_member(update, "status"); status != nullptr && *status == "failed") {
    call.is_error = true;
  }
  const Json* raw = member(update, "rawInput");
  if (!call.input && raw != nullptr && !raw->is_null()) {
    call.input_preview = make_preview(*raw);
    call.input = clip(dump_json_pretty(*raw, 2), kToolTextLimit).text;
  }
  return out;
}

class Replay {
 public:
  explicit Replay(Images images) : images_(images) {}

  // Unknown kinds are counted in `skipped`; a tool_call_update never changes the pending side, so
  // it cannot split a run.
  void apply(const std::string& kind, const Json& update, int64_t ts, uint32_t& skipped) {
    if (kind == "user_message_chunk") {
      switch_to(Pending::User, ts);
      append_content(update);
    } else if (kind == "agent_message_chunk") {
      switch_to(Pending::Assistant, ts);
      append_content(update);
    } else if (kind == "agent_thought_chunk") {
      switch_to(Pending::Assistant, ts);
      if (const std::string* t = text_at_content(update)) thinking_ += *t;
    } else if (kind == "tool_call") {
      switch_to(Pending::Assistant, ts);
      // A null or missing raw input is passed as null, which leaves the call without input.
      calls_.push_back(tool_call_view(json::string_or_empty(update, "toolCallId"), json::string_or_empty(update, "title"),
                                      json::member_or_null(update, "rawInput"), std::nullopt, false));
    } else if (kind == "tool_call_update") {
      if (const std::string* id = string_member(update, "toolCallId")) update_call(*id, update);
    } else if (kind == "plan" || kind == "task_completed" || kind == "task_backgrounded" ||
               kind == "current_mode_update" || kind == "auto_compact_started" || kind == "auto_compact_completed" ||
               kind == "compaction_checkpoint") {
      // Progress records carry nothing to show.
    } else {
      ++skipped;
    }
  }

  // Flushes the last run and numbers messages 0 to n-1; messages_ is moved out, so it is meant to
  // be called once.
  std::vector<TranscriptMessage> finish() {
    flush();
    number_messages(messages_);
    return std::move(messages_);
  }

 private:
  // Continuing the same side keeps the run's first timestamp; a change of side flushes and stamps
  // the new run with this record's time.
  void switch_to(Pending kind, int64_t ts) {
    if (pending_ == kind) return;
    flush();
    pending_ = kind;
    time_ = ts;
  }

  void append_content(const Json& update) {
    const Json* content = member(update, "content");
    // Content with images goes through the full collector, otherwise only content.text is
    // appended; chunks are joined with no separator.
    if (content != nullptr && has_image_content(*content)) {
      ParsedContent gathered;
      collect_content(*content, images_, 0, gathered);
      content_.append_with_separator(std::move(gathered), "");
    } else if (const std::string* t = text_at_content(update)) {
      content_.text += *t;
    }
  }

  // Pending calls are searched first and their images are anchored at the current text length; a
  // call already flushed is reached through flushed_, and an unknown id is ignored.
  void update_call(const std::string& id, const Json& update) {
    for (auto& call : calls_) {
      if (call.id != id) continue;
      for (auto& image : apply_tool_update(call, update, images_)) {
        image.text_offset = content_.text.size();
        content_.images.push_back(std::move(image));
      }
      return;
    }
    const auto at = flushed_.find(id);
    if (!at) return;
    auto& msg = messages_[at->message];
    auto images = apply_tool_update(msg.tool_calls[at->call], update, images_);
    append_images_to_message_end(msg, std::move(images));
  }

  void flush() {
    // Resets every piece of run state before the emptiness check, so a dropped blank run leaves
    // nothing behind for the next one.
    const Pending kind = std::exchange(pending_, Pending::None);
    if (kind == Pending::None) return;
    ParsedContent content = std::exchange(content_, ParsedContent{});
    std::string thinking = std::exchange(thinking_, std::string());
    std::vector<ToolCallView> calls = std::exchange(calls_, {});
    // A run of only blank text ("  " then "\n"), with no thinking, calls or images, makes no
    // message at all.
    if (!has_visible(content.text) && !has_visible(thinking) && calls.empty() && content.images.empty()) return;
    TranscriptMessage msg = content_msg(kind == Pending::User ? Role::User : Role::Assistant, std::move(content), time_);
    // Thinking is trimmed and clipped: " pon" + "der " gives "ponder"; message text is left as
    // written.
    if (has_visible(thinking)) msg.thinking = clip(std::string(text::trim(thinking)), kToolTextLimit).text;
    msg.tool_calls = std::move(calls);
    // Indexed with its position before the push, so later updates can find the message's calls by
    // id.
    flushed_.add(messages_.size(), msg);
    messages_.push_back(std::move(msg));
  }

  Images images_;
  std::vector<TranscriptMessage> messages_;
  Pending pending_ = Pending::None;
  int64_t time_ = 0;
  ParsedContent content_;
  std::string thinking_;
  std::vector<ToolCallView> calls_;
  ToolCallIndex flushed_;
};

}  // namespace

Summary read_summary(const std::string& updates_path, std::vector<UnreadablePath>& unreadable) {
  Summary out;
  const auto dir = parent_of(updates_path);
  if (!dir) return out;
  const auto doc = read_json_side_file(fs::join(*dir, "summary.json"), unreadable);
  if (!doc) return out;
  if (const Json* info = member(*doc, "info")) {
    if (const std::string* cwd = string_member(*info, "cwd")) out.cwd = *cwd;
  }
  // The first non-blank of these keys wins, stored untrimmed: a blank generated_title falls
  // through to " Sum ".
  for (const char* key : {"generated_title", "session_summary"}) {
    if (const std::string* t = string_member(*doc, key); t != nullptr && has_visible(*t)) {
      out.title = *t;
      break;
    }
  }
  if (const Json* remotes = member(*doc, "git_remotes"); remotes != nullptr && remotes->is_array()) {
    for (const auto& r : *remotes) {
      // Only non-empty strings are kept; "" and 3 are dropped from ["a","",3,"b"].
      if (r.is_string() && !r.get_ref<const std::string&>().empty()) out.git_remotes.push_back(r.get<std::string>());
    }
  }
  out.head_branch = json::non_empty_member(*doc, "head_branch");
  out.model = model_member(*doc, "current_model_id");
  out.created_at = iso_member(*doc, "created_at");
  out.updated_at = iso_member(*doc, "updated_at");
  return out;
}

ParseResult parse_grok_updates(const std::string& path, Images images) {
  // Held for the whole parse, including the image collection done by the replay.
  const ImageBudgetScope budget(images);
  JsonlReader reader(path);
  Replay replay(images);
  uint32_t unusable = 0;
  Json record;
  while (reader.next(record)) {
    const int64_t time = time_member(record, "timestamp");
    const Json& update = json::member_or_null(json::member_or_null(record, "params"), "update");
    const std::string* kind = string_member(update, "sessionUpdate");
    // Records without a sessionUpdate string count as unusable, as do unknown kinds inside apply;
    // both add to the reader's own skipped lines.
    if (kind == nullptr) {
      ++unusable;
      continue;
    }
    replay.apply(*kind, update, time, unusable);
  }
  ParseResult out;
  out.messages = replay.finish();
  out.skipped = reader.skipped() + unusable;
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const Summary& summary, const std::vector<TranscriptMessage>& messages,
                       const std::string& grok_root, const GroupCtx& ctx) {
  SessionMeta meta = session_meta_of(AgentId::Grok, ref, ref.native_id, messages);
  meta.title = session_title(summary.title, messages);
  // Grouping uses the summary's cwd and remotes, so a session without a summary can still group
  // through subagent ancestry.
  auto project = canonical_project(summary.cwd, summary.git_remotes, grok_root, ref.native_id, ctx);
  meta.project_path = std::move(project.path);
  meta.project_name = std::move(project.name);
  meta.git_branch = summary.head_branch;
  set_times(meta, ref, summary.created_at, latest_message_time(messages, summary.updated_at), messages);
  meta.model = summary.model;
  return meta;
}

}  // namespace lirn::grok
