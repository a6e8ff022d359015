/*
 * Turns Pi-format message objects into transcript messages, one push at a time. push picks a
 * handler by role. User and assistant content become messages, a tool result attaches to the call
 * it answers through call_index_, and a command the user ran from the prompt becomes a user
 * message holding one bash call. The current model and the latest token total carry over from push
 * to push. take_messages numbers the messages, hands them over and clears the call index.
 */
#include "lirn/adapters/pi_format.hpp"

#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/text.hpp"

namespace lirn {

using json::member;
using json::string_member;

// push returns false for a missing or unknown role, so the caller can count the line as unusable.
// A known role returns true even when it adds nothing, as with empty user content.
bool PiRender::push(const Json& message, int64_t ts) {
  const Json& content = json::member_or_null(message, "content");
  const std::string* role = string_member(message, "role");
  if (role == nullptr) return false;
  if (*role == "user") {
    push_user(message, content, ts);
  } else if (*role == "assistant") {
    push_assistant(message, content, ts);
  } else if (*role == "toolResult") {
    push_tool_result(message, content);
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
  // Empty user content adds no message.
  if (gathered.empty()) return;
  TranscriptMessage msg = content_msg(Role::User, std::move(gathered), ts);
  // A runtime-context carrier is marked Meta only when that option is on. Otherwise it reads as an
  // ordinary user message.
  if (options_.runtime_context_meta && json::true_member(message, "runtimeContextCarrier")) {
    msg.kind = MessageKind::Meta;
  }
  messages_.push_back(std::move(msg));
}

void PiRender::push_assistant(const Json& message, const Json& content, int64_t ts) {
  ReplyParts reply;
  collect_content(content, options_.images, 0, reply.content);
  // Tool calls and thinking are taken only from array content. String content yields text alone.
  if (content.is_array()) {
    for (const auto& part : content) {
      const std::string* type = string_member(part, "type");
      if (type == nullptr) continue;
      if (*type == "toolCall") {
        // A call starts with no output and no error. Both come later, from a matching toolResult.
        reply.tool_calls.push_back(tool_call_view(json::string_or_empty(part, "id"), json::string_or_empty(part, "name"),
                                                  json::member_or_null(part, "arguments"), std::nullopt, false));
      } else if (*type == "thinking" && options_.include_thinking) {
        if (const std::string* piece = string_member(part, "thinking")) reply.add_thinking(text::trim(*piece));
      }
    }
  }
  // A reply with no text, calls or thinking is dropped before its model and usage are read, so
  // those are ignored too.
  if (reply.empty()) return;

  // A blank name names no model: the one that answered before still stands.
  if (auto model = model_member(message, "model")) {
    // The second argument says whether the reader mended the "model" member. With no mended
    // record, it is false.
    set_model(*model, options_.mended != nullptr && options_.mended->member(message, "model"));
    reply.model = std::move(model);
  }
  // tokens_ takes the latest totalTokens rather than a sum. For example, replies with 300 and then
  // 900 leave 900.
  if (const auto total = count_member(json::member_or_null(message, "usage"), "totalTokens")) tokens_ = total;
  // merge_reply may fold the reply into an earlier message. The returned index and the first call
  // are what register the new calls for later results.
  const MergedReply at = merge_reply(messages_, std::move(reply), ts);
  call_index_.add(at.message, messages_[at.message], at.first_call);
}

void PiRender::push_tool_result(const Json& message, const Json& content) {
  const std::string* call_id = string_member(message, "toolCallId");
  // A result with no call id, or whose id matches no call seen so far, is dropped without being
  // counted.
  if (call_id == nullptr) return;
  const auto at = call_index_.find(*call_id);
  if (!at) return;
  ParsedContent gathered = options_.structured_tool_results ? tool_result_parts(content, options_.images)
                                                            : content_parts(content, options_.images);
  attach_tool_result(messages_, *at, std::move(gathered), json::true_member(message, "isError"));
}

// The user ran a command from the prompt: a user message holding one "bash" call with
// the command's output, so it reads (and is found) like the commands an agent runs.
void PiRender::push_bash_execution(const Json& message, int64_t ts) {
  const std::string* command = string_member(message, "command");
  const std::string* output = string_member(message, "output");
  const Json* exit_code = member(message, "exitCode");
  // The command failed if it was cancelled or its exitCode is a nonzero integer. For example, 2
  // fails, while 0, a missing code or a non-integer code does not.
  const bool failed = json::true_member(message, "cancelled") ||
                      (exit_code != nullptr && exit_code->is_number_integer() && exit_code->get<int64_t>() != 0);
  std::optional<std::string> shown;
  // Output that is only whitespace leaves the call with no output. Any other output is kept
  // untrimmed.
  if (output != nullptr && !text::trim(*output).empty()) shown = *output;
  TranscriptMessage msg = text_msg(Role::User, "", ts);
  msg.tool_calls.push_back(tool_call_view("", "bash", Json{{"command", command != nullptr ? *command : ""}},
                                          std::move(shown), failed));
  messages_.push_back(std::move(msg));
}

std::vector<TranscriptMessage> PiRender::take_messages() {
  // Numbering happens before the move. The index is reset because its positions refer to the
  // vector being handed over.
  number_messages(messages_);
  call_index_ = ToolCallIndex();
  return std::move(messages_);
}

}  // namespace lirn
