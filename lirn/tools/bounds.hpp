#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

// The integer arguments of the tools with their defaults and ranges. The tools clamp
// with these numbers and the descriptors advertise them, so the two never drift.
namespace lirn::tools {

struct IntParam {
  std::string_view key;
  std::optional<int64_t> default_value;  // none: the caller supplies one
  int64_t min;
  std::optional<int64_t> max;  // none: no advertised maximum

  int64_t max_or_limit() const { return max.value_or(std::numeric_limits<int64_t>::max()); }
};

namespace bounds {
inline constexpr IntParam kSearchLimit{"limit", 10, 1, 30};
inline constexpr IntParam kSessionsLimit{"limit", 20, 1, 100};
inline constexpr IntParam kProjectsLimit{"limit", 50, 1, 200};
inline constexpr IntParam kFromSeq{"from_seq", std::nullopt, 0, std::nullopt};
inline constexpr IntParam kMaxMessages{"max_messages", 60, 1, 200};
inline constexpr IntParam kMaxChars{"max_chars", 20000, 200, 100000};
inline constexpr IntParam kMaxMessageChars{"max_message_chars", 4000, 100, 50000};
}  // namespace bounds

}  // namespace lirn::tools
