#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/model/records.hpp"
#include "lirn/util/json.hpp"

namespace lirn::hermes {

// One row of a session's messages, in store order.
struct RawMsg {
  int64_t id = 0;
  std::string role;
  std::optional<std::string> content, tool_call_id, tool_calls, tool_name, reasoning;
  int64_t ts_ms = 0;
};

// Seconds since the epoch (floating point) as milliseconds, rounded half away from
// zero; NaN and results below 1 give 0, values beyond int64 saturate.
int64_t secs_to_ms(double secs);

// The trimmed content; JSON content gives the text its parts hold when that is not empty.
std::string content_text(const std::optional<std::string>& content);

// The calls of a JSON array of tool calls, each with whether it carried its own id
// (calls without one are named "hermes-<row id>-<position>").
std::vector<std::pair<bool, ToolCallView>> tool_calls_of(int64_t row_id, const Json& array);

// The transcript of a session's rows: consecutive assistant rows merge, tool results
// attach to their calls. Sequence numbers are not set.
std::vector<TranscriptMessage> assemble_messages(const std::vector<RawMsg>& rows);

}  // namespace lirn::hermes
