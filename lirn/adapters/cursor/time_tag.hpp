#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lirn::cursor {

// The instant of the first "<timestamp>" tag of a user text, written as
// "Monday, Jan 05, 2026, 03:14 PM (UTC+1)" (zone "UTC", a sign, hours and optional
// ":minutes"); none when unreadable, the zone is not a UTC offset, or not after the epoch.
std::optional<int64_t> time_tag_ms(std::string_view text);

}  // namespace lirn::cursor
