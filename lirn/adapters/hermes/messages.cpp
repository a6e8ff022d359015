/*
 * Turns a session's raw message rows into transcript messages. assemble_messages walks the rows in
 * order. User and system rows become text messages. Assistant rows go to Assembly::add_assistant,
 * which merges their text and thinking through merge_reply and appends their tool calls. Tool rows
 * go to Assembly::add_tool, which hands the result to a waiting call. Both methods share an id map
 * and a pending list of (message, call) positions, so a result can only reach a call from an
 * earlier row.
 */
#include "lirn/adapters/hermes/messages.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/util/text.hpp"

namespace lirn::hermes {
namespace {

using CallPos = std::pair<size_t, size_t>;  // (message index, call index)

// Calls are held by index, not by reference, because a push to messages or to tool_calls can
// reallocate and leave references dangling.
struct Assembly {
  std::vector<TranscriptMessage> messages;
  std::map<std::string, CallPos> by_id;
  // Unanswered calls, in the order they were added; add_tool removes each one it answers.
  std::vector<CallPos> pending;

  ToolCallView& call(CallPos p) { return messages[p.first].tool_calls[p.second]; }

  void add_assistant(const RawMsg& row) {
    ReplyParts reply;
    reply.content.push_text(content_text(row.content));
    if (row.reasoning) reply.add_thinking(text::trim(*row.reasoning));
    std::vector<std::pair<bool, ToolCallView>> calls;
    if (row.tool_calls) {
      if (auto parsed = parse_json_line(*row.tool_calls); parsed && parsed->is_array()) {
        calls = tool_calls_of(row.id, *parsed);
      }
    }
    // A row with no text, no thinking and no calls leaves the transcript untouched.
    if (reply.empty() && calls.empty()) return;

    // Only calls that carried their own id are found by it.
    const MergedReply at = merge_reply(messages, std::move(reply), row.ts_ms);
    TranscriptMessage& target = messages[at.message];
    for (auto& [has_id, view] : calls) {
      // The index is taken before the push, so it names the call about to be appended.
      const CallPos pos{at.message, target.tool_calls.size()};
      if (has_id) by_id[view.id] = pos;
      pending.push_back(pos);
      target.tool_calls.push_back(std::move(view));
    }
  }

  std::optional<CallPos> first_pending(const std::optional<std::string>& name) {
    for (const CallPos& p : pending) {
      if (call(p).output) continue;
      if (!name || call(p).name == *name) return p;
    }
    return std::nullopt;
  }

  // Picks the receiver in three steps: by tool_call_id, then the first unanswered call with the
  // row's tool name, then the first unanswered call of any name. With calls read(id x), grep and
  // read, a "grep" result goes to call 1, an id "x" result goes to call 0, and a result named
  // "unknown" goes to call 2.
  void add_tool(const RawMsg& row) {
    std::optional<CallPos> receiver;
    if (row.tool_call_id) {
      if (auto it = by_id.find(*row.tool_call_id); it != by_id.end()) receiver = it->second;
    }
    if (!receiver) {
      const bool named = row.tool_name && !row.tool_name->empty();
      receiver = first_pending(named ? row.tool_name : std::nullopt);
    }
    if (!receiver) receiver = first_pending(std::nullopt);
    if (!receiver) return;
    call(*receiver).output = clip(content_text(row.content), kToolTextLimit).text;
    // A second result matched by id replaces the earlier output; that call is no longer pending,
    // so this erase then does nothing.
    std::erase(pending, *receiver);
  }
};

}  // namespace

int64_t secs_to_ms(double secs) {
  if (std::isnan(secs)) return 0;
  const double ms = std::round(secs * 1000.0);
  if (ms > 9.223372036854775e18) return std::numeric_limits<int64_t>::max();
  // Negative times, and times under half a millisecond, give 0. For example, 0.0004 s is 0.4 ms
  // and rounds to 0, while 0.0005 s rounds to 1.
  if (ms < 1) return 0;
  return static_cast<int64_t>(ms);
}

std::string content_text(const std::optional<std::string>& content) {
  if (!content) return "";
  const std::string_view trimmed = text::trim(*content);
  if (trimmed.starts_with('[') || trimmed.starts_with('{')) {
    if (auto value = parse_json_line(trimmed)) {
      ParsedContent parts;
      collect_content(*value, Images::Off, 0, parts);
      // When the parts hold no text, as with {"unrelated": 1}, the trimmed raw content is returned
      // instead.
      if (!parts.text.empty()) return parts.text;
    }
  }
  return std::string(trimmed);
}

std::vector<std::pair<bool, ToolCallView>> tool_calls_of(int64_t row_id, const Json& array) {
  std::vector<std::pair<bool, ToolCallView>> out;
  if (!array.is_array()) return out;
  for (size_t i = 0; i < array.size(); ++i) {
    const Json& element = array[i];
    const Json* call = &element;
    if (element.is_object()) {
      // When the element has a "function" member, the name and arguments are read from it;
      // otherwise they are read from the element itself.
      if (auto it = element.find("function"); it != element.end()) call = &*it;
    }
    std::string name;
    Json input;  // null when missing
    if (call->is_object()) {
      if (auto it = call->find("name"); it != call->end() && it->is_string()) name = it->get<std::string>();
      if (auto it = call->find("arguments"); it != call->end()) {
        if (it->is_string()) {
          auto parsed = parse_json_line(it->get_ref<const std::string&>());
          input = parsed ? std::move(*parsed) : *it;
        } else {
          input = *it;
        }
      }
    }
    bool has_id = false;
    std::string id;
    if (element.is_object()) {
      if (auto it = element.find("id"); it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        id = it->get<std::string>();
        has_id = true;
      }
    }
    // The position counts every element, non-objects included, so element 3 of row 7 is
    // "hermes-7-3".
    if (!has_id) id = "hermes-" + std::to_string(row_id) + "-" + std::to_string(i);
    out.emplace_back(has_id, tool_call_view(std::move(id), name, input, std::nullopt, false));
  }
  return out;
}

std::vector<TranscriptMessage> assemble_messages(const std::vector<RawMsg>& rows) {
  Assembly a;
  for (const RawMsg& row : rows) {
    if (row.role == "user") {
      if (std::string text = content_text(row.content); !text.empty()) {
        a.messages.push_back(text_msg(Role::User, text, row.ts_ms));
      }
    } else if (row.role == "system") {
      if (std::string text = content_text(row.content); !text.empty()) {
        TranscriptMessage msg = text_msg(Role::System, text, row.ts_ms);
        msg.kind = MessageKind::Meta;
        a.messages.push_back(std::move(msg));
      }
    } else if (row.role == "assistant") {
      a.add_assistant(row);
    } else if (row.role == "tool") {
      a.add_tool(row);
    }
  }
  return std::move(a.messages);
}

}  // namespace lirn::hermes
