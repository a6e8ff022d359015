#include "lirn/adapters/hermes/messages.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/util/text.hpp"

namespace lirn::hermes {
namespace {

constexpr size_t kMessageLimit = 32768;
constexpr size_t kToolLimit = 16384;

using CallPos = std::pair<size_t, size_t>;  // (message index, call index)

struct Assembly {
  std::vector<TranscriptMessage> messages;
  std::map<std::string, CallPos> by_id;
  std::vector<CallPos> pending;

  ToolCallView& call(CallPos p) { return messages[p.first].tool_calls[p.second]; }

  void add_assistant(const RawMsg& row) {
    const std::string text = content_text(row.content);
    std::vector<std::pair<bool, ToolCallView>> calls;
    if (row.tool_calls) {
      if (auto parsed = parse_json_line(*row.tool_calls); parsed && parsed->is_array()) {
        calls = tool_calls_of(row.id, *parsed);
      }
    }
    std::string thinking;
    if (row.reasoning) thinking = std::string(text::trim(*row.reasoning));
    if (text.empty() && thinking.empty() && calls.empty()) return;

    if (messages.empty() || messages.back().role != Role::Assistant) {
      messages.push_back(text_msg(Role::Assistant, "", row.ts_ms));
    }
    const size_t target_ix = messages.size() - 1;
    TranscriptMessage& target = messages.back();
    if (!text.empty()) {
      if (!target.text.empty()) target.text += "\n\n";
      target.text += text;
      if (target.text.size() > kMessageLimit) {
        target.text = clip(std::move(target.text), kMessageLimit).text;
        target.truncated = true;
      }
    }
    if (!thinking.empty()) {
      std::string joined = target.thinking ? *target.thinking + "\n\n" + thinking : thinking;
      target.thinking = clip(std::move(joined), kToolLimit).text;
    }
    for (auto& [has_id, view] : calls) {
      const CallPos pos{target_ix, target.tool_calls.size()};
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
    call(*receiver).output = clip(content_text(row.content), kToolLimit).text;
    std::erase(pending, *receiver);
  }
};

}  // namespace

int64_t secs_to_ms(double secs) {
  if (std::isnan(secs)) return 0;
  const double ms = std::round(secs * 1000.0);
  if (ms > 9.223372036854775e18) return std::numeric_limits<int64_t>::max();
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
