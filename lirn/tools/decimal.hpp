#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lirn::tools {

// A decimal signed 64-bit integer: an optional single "+" or "-", then one or more
// ASCII digits, nothing else; none when malformed or out of range.
std::optional<int64_t> parse_decimal_i64(std::string_view text);

}  // namespace lirn::tools
