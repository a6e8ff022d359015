#include "lirn/adapters/grok/parse.hpp"

#include <unordered_map>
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

namespace lirn::grok {
namespace {

using json::member;
using json::string_member;

const Json kNull = nullptr;

bool has_visible(std::string_view text) { return !text::trim(text).empty(); }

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

std::optional<std::string> non_empty_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

const std::string* text_at_content(const Json& update) {
  const Json* content = member(update, "content");
  return content != nullptr ? string_member(*content, "text") : nullptr;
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
      const std::string* id = string_member(update, "toolCallId");
      const std::string* title = string_member(update, "title");
      const Json* raw = member(update, "rawInput");
      calls_.push_back(tool_call_view(id != nullptr ? *id : std::string(), title != nullptr ? *title : std::string(),
                                      raw != nullptr ? *raw : kNull, std::nullopt, false));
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

  std::vector<TranscriptMessage> finish() {
    flush();
    for (size_t i = 0; i < messages_.size(); ++i) messages_[i].seq = static_cast<int64_t>(i);
    return std::move(messages_);
  }

 private:
  void switch_to(Pending kind, int64_t ts) {
    if (pending_ == kind) return;
    flush();
    pending_ = kind;
    time_ = ts;
  }

  void append_content(const Json& update) {
    const Json* content = member(update, "content");
    if (content != nullptr && has_image_content(*content)) {
      ParsedContent gathered;
      collect_content(*content, images_, 0, gathered);
      content_.append_with_separator(std::move(gathered), "");
    } else if (const std::string* t = text_at_content(update)) {
      content_.text += *t;
    }
  }

  void update_call(const std::string& id, const Json& update) {
    for (auto& call : calls_) {
      if (call.id != id) continue;
      for (auto& image : apply_tool_update(call, update, images_)) {
        image.text_offset = content_.text.size();
        content_.images.push_back(std::move(image));
      }
      return;
    }
    const auto it = flushed_.find(id);
    if (it == flushed_.end()) return;
    auto& msg = messages_[it->second.first];
    auto images = apply_tool_update(msg.tool_calls[it->second.second], update, images_);
    append_images_to_message_end(msg, std::move(images));
  }

  void flush() {
    const Pending kind = std::exchange(pending_, Pending::None);
    if (kind == Pending::None) return;
    ParsedContent content = std::exchange(content_, ParsedContent{});
    std::string thinking = std::exchange(thinking_, std::string());
    std::vector<ToolCallView> calls = std::exchange(calls_, {});
    if (!has_visible(content.text) && !has_visible(thinking) && calls.empty() && content.images.empty()) return;
    TranscriptMessage msg = text_msg(kind == Pending::User ? Role::User : Role::Assistant, content.text, time_);
    set_message_content(msg, std::move(content), kMessageTextLimit);
    if (has_visible(thinking)) msg.thinking = clip(std::string(text::trim(thinking)), kToolTextLimit).text;
    const size_t index = messages_.size();
    for (auto& call : calls) {
      flushed_.insert_or_assign(call.id, std::pair{index, msg.tool_calls.size()});
      msg.tool_calls.push_back(std::move(call));
    }
    messages_.push_back(std::move(msg));
  }

  Images images_;
  std::vector<TranscriptMessage> messages_;
  Pending pending_ = Pending::None;
  int64_t time_ = 0;
  ParsedContent content_;
  std::string thinking_;
  std::vector<ToolCallView> calls_;
  std::unordered_map<std::string, std::pair<size_t, size_t>> flushed_;
};

}  // namespace

Summary read_summary(const std::string& updates_path) {
  Summary out;
  const auto dir = parent_of(updates_path);
  if (!dir) return out;
  const auto doc = read_json_file(fs::join(*dir, "summary.json"));
  if (!doc) return out;
  if (const Json* info = member(*doc, "info")) {
    if (const std::string* cwd = string_member(*info, "cwd")) out.cwd = *cwd;
  }
  for (const char* key : {"generated_title", "session_summary"}) {
    if (const std::string* t = string_member(*doc, key); t != nullptr && has_visible(*t)) {
      out.title = *t;
      break;
    }
  }
  if (const Json* remotes = member(*doc, "git_remotes"); remotes != nullptr && remotes->is_array()) {
    for (const auto& r : *remotes) {
      if (r.is_string() && !r.get_ref<const std::string&>().empty()) out.git_remotes.push_back(r.get<std::string>());
    }
  }
  out.head_branch = non_empty_member(*doc, "head_branch");
  out.model = non_empty_member(*doc, "current_model_id");
  out.created_at = iso_member(*doc, "created_at");
  out.updated_at = iso_member(*doc, "updated_at");
  return out;
}

ParseResult parse_grok_updates(const std::string& path, Images images) {
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  JsonlReader reader(path);
  Replay replay(images);
  uint32_t unusable = 0;
  Json record;
  while (reader.next(record)) {
    const Json* ts = member(record, "timestamp");
    const int64_t time = ts != nullptr ? plausible_ms(to_epoch_ms(*ts)) : 0;
    const Json* params = member(record, "params");
    const Json* update = params != nullptr ? member(*params, "update") : nullptr;
    const std::string* kind = update != nullptr ? string_member(*update, "sessionUpdate") : nullptr;
    if (kind == nullptr) {
      ++unusable;
      continue;
    }
    replay.apply(*kind, *update, time, unusable);
  }
  ParseResult out;
  out.messages = replay.finish();
  out.skipped = reader.skipped() + unusable;
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const Summary& summary, const std::vector<TranscriptMessage>& messages,
                       const std::string& grok_root, const GroupCtx& ctx) {
  SessionMeta meta;
  meta.native_id = ref.native_id;
  meta.key = session_key(AgentId::Grok, "", ref.native_id);
  meta.agent = AgentId::Grok;
  meta.title = clean_title_candidate(summary.title);
  if (meta.title.empty()) meta.title = title_from_messages(messages).value_or("Untitled");
  auto project = canonical_project(summary.cwd, summary.git_remotes, grok_root, ref.native_id, ctx);
  meta.project_path = std::move(project.path);
  meta.project_name = std::move(project.name);
  meta.git_branch = summary.head_branch;
  meta.created_at = summary.created_at > 0 ? summary.created_at : ref.mtime_ms;
  int64_t updated = summary.updated_at;
  for (const auto& m : messages) {
    if (m.timestamp && *m.timestamp > updated) updated = *m.timestamp;
    if (m.kind == MessageKind::Text) ++meta.message_count;
  }
  meta.updated_at = updated > 0 ? updated : ref.mtime_ms;
  meta.model = summary.model;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn::grok
