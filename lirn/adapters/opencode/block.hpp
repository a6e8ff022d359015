#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/json.hpp"

// Folding the parts of one OpenCode message into one transcript message.
namespace lirn::opencode {

// Which reader a part comes from: a "part" row of the older schema, or an item of an
// assistant "session_message" row's content (text parts differ between the two).
enum class PartSource { PartRow, AssistantItem };

struct BlockAcc {
  ReplyParts parts;  // reasoning is its thinking
  std::vector<std::string> synthetic;

  // Adds one part by its "type"; gives the number of records it skipped (0 or 1).
  uint32_t push_part(const Json& part, PartSource source, Images images);
  void push_reasoning(const Json& part);
  void push_tool(const Json& part, Images images);

  // The message the parts make; none when they hold nothing to show. The sequence
  // number is left 0.
  std::optional<TranscriptMessage> into_message(Role role, std::optional<int64_t> ts,
                                                std::optional<std::string> model) &&;
};

// The text of a tool's content array: text items and "[file: name]" lines, one a line.
std::string opencode_tool_output(const Json& content);

// The millisecond "time.created" of a stored record when it is plausible; none otherwise.
std::optional<int64_t> created_ms(const Json& data);

}  // namespace lirn::opencode
