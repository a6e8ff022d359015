#include "lirn/adapters/pi_format.hpp"

#include <limits>

#include "lirn/util/text.hpp"

namespace lirn {
namespace {

using json::member;
using json::string_member;

std::optional<int64_t> total_tokens(const Json& message) {
  const Json* usage = member(message, "usage");
  const Json* total = usage != nullptr ? member(*usage, "totalTokens") : nullptr;
  if (total == nullptr) return std::nullopt;
  if (total->is_number_unsigned()) {
    const auto v = total->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  // A negative count is no count.
  if (total->is_number_integer() && total->get<int64_t>() >= 0) return total->get<int64_t>();
  return std::nullopt;
}

// Clips a merged message's text, keeping every image offset inside the text that stays.
void clip_message_text(TranscriptMessage& msg) {
  if (msg.text.size() <= kMessageTextLimit) return;
  auto clipped = clip(std::move(msg.text), kMessageTextLimit);
  const size_t kept = clipped.text.size() - kTruncationMarker.size();
  msg.text = std::move(clipped.text);
  msg.truncated = true;
  for (auto& image : msg.images) {
    if (image.text_offset > kept) image.text_offset = msg.text.size();
  }
}

}  // namespace

bool PiRender::push(const Json& message, int64_t ts) {
  static const Json kNull;
  const Json* content = member(message, "content");
  if (content == nullptr) content = &kNull;
  const std::string* role = string_member(message, "role");
  if (role == nullptr) return false;
  if (*role == "user") {
    push_user(message, *content, ts);
  } else if (*role == "assistant") {
    push_assistant(message, *content, ts);
  } else if (*role == "toolResult") {
    push_tool_result(message, *content);
  } else if (*role == "bashExecution") {
    push_bash_execution(message, ts);
  } else {
    return false;
  }
  return true;
}

void PiRender::push_user(const Json& message, const Json& content, int64_t ts) {
  ParsedContent gathered;
  collect_content(content, options_.images, 0, gathered);
  if (gathered.empty()) return;
  TranscriptMessage msg = text_msg(Role::User, gathered.text, ts);
  // Same text again, so that image offsets follow a clip of the text.
  set_message_content(msg, std::move(gathered), kMessageTextLimit);
  if (options_.runtime_context_meta && json::true_member(message, "runtimeContextCarrier")) {
    msg.kind = MessageKind::Meta;
  }
  messages_.push_back(std::move(msg));
}

void PiRender::push_assistant(const Json& message, const Json& content, int64_t ts) {
  ParsedContent gathered;
  collect_content(content, options_.images, 0, gathered);
  std::vector<ToolCallView> calls;
  std::string thinking;
  if (content.is_array()) {
    for (const auto& part : content) {
      const std::string* type = string_member(part, "type");
      if (type == nullptr) continue;
      if (*type == "toolCall") {
        const std::string* id = string_member(part, "id");
        const std::string* name = string_member(part, "name");
        const Json* args = member(part, "arguments");
        calls.push_back(tool_call_view(id != nullptr ? *id : std::string(), name != nullptr ? *name : std::string(),
                                       args != nullptr ? *args : Json(), std::nullopt, false));
      } else if (*type == "thinking" && options_.include_thinking) {
        const std::string* piece = string_member(part, "thinking");
        if (piece == nullptr) continue;
        const std::string_view trimmed = text::trim(*piece);
        if (trimmed.empty()) continue;
        if (!thinking.empty()) thinking += "\n\n";
        thinking += trimmed;
      }
    }
  }
  if (gathered.empty() && calls.empty() && thinking.empty()) return;

  const std::string* model = string_member(message, "model");
  if (model != nullptr) model_ = *model;
  if (const auto total = total_tokens(message)) tokens_ = total;

  if (messages_.empty() || messages_.back().role != Role::Assistant) {
    messages_.push_back(text_msg(Role::Assistant, "", ts));
  }
  const size_t pos = messages_.size() - 1;
  TranscriptMessage& target = messages_[pos];
  if (!gathered.empty()) {
    if (target.text.size() >= kMessageTextLimit) {
      append_images_to_message_end(target, std::move(gathered.images));
    } else {
      append_content_to_message(target, std::move(gathered), "\n\n");
      clip_message_text(target);
    }
  }
  if (!thinking.empty()) {
    if (target.thinking) thinking = *target.thinking + "\n\n" + thinking;
    target.thinking = clip(std::move(thinking), kToolTextLimit).text;
  }
  if (model != nullptr) target.model = *model;
  for (auto& call : calls) {
    call_index_[call.id] = {pos, target.tool_calls.size()};
    target.tool_calls.push_back(std::move(call));
  }
}

void PiRender::push_tool_result(const Json& message, const Json& content) {
  const std::string* call_id = string_member(message, "toolCallId");
  if (call_id == nullptr) return;
  const auto it = call_index_.find(*call_id);
  if (it == call_index_.end()) return;
  ParsedContent gathered = options_.structured_tool_results ? tool_result_parts(content, options_.images)
                                                            : content_parts(content, options_.images);
  TranscriptMessage& holder = messages_[it->second.first];
  ToolCallView& call = holder.tool_calls[it->second.second];
  if (!gathered.text.empty()) call.output = clip(std::move(gathered.text), kToolTextLimit).text;
  if (json::true_member(message, "isError")) call.is_error = true;
  append_images_to_message_end(holder, std::move(gathered.images));
}

// The user ran a command from the prompt: a user message holding one "bash" call with
// the command's output, so it reads (and is found) like the commands an agent runs.
void PiRender::push_bash_execution(const Json& message, int64_t ts) {
  const std::string* command = string_member(message, "command");
  const std::string* output = string_member(message, "output");
  const Json* exit_code = member(message, "exitCode");
  const bool failed = json::true_member(message, "cancelled") ||
                      (exit_code != nullptr && exit_code->is_number_integer() && exit_code->get<int64_t>() != 0);
  std::optional<std::string> shown;
  if (output != nullptr && !text::trim(*output).empty()) shown = *output;
  TranscriptMessage msg = text_msg(Role::User, "", ts);
  msg.tool_calls.push_back(tool_call_view("", "bash", Json{{"command", command != nullptr ? *command : ""}},
                                          std::move(shown), failed));
  messages_.push_back(std::move(msg));
}

std::vector<TranscriptMessage> PiRender::take_messages() {
  for (size_t i = 0; i < messages_.size(); ++i) messages_[i].seq = static_cast<int64_t>(i);
  call_index_.clear();
  return std::move(messages_);
}

}  // namespace lirn
