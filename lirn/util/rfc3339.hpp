#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lirn::rfc3339 {

// Milliseconds since the epoch of a complete RFC 3339 date-time ("2024-05-01T10:00:00Z",
// "2024-05-01T12:00:00.123456+02:00"); fraction digits beyond milliseconds are dropped.
// A space or a lowercase "t" between date and time, and a lowercase "z", are accepted.
// None when the text is anything else (a date alone, a missing offset, a day that does
// not exist).
std::optional<int64_t> parse_ms(std::string_view text);

}  // namespace lirn::rfc3339
