#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/model/records.hpp"

// Time windows and project scope as people write them ("7d", "2026-09-01", "~/code",
// a project name), turned into epoch milliseconds and indexed project paths.
namespace lirn::tools {

// A wall-clock date and time without a zone.
struct WallClock {
  int64_t year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
};

// The instant of a local wall-clock time: the earlier one when the time occurs twice,
// none when the local zone skips it (or it is not a real date or out of range).
std::optional<int64_t> local_ms(const WallClock& wall);

// "30m", "24h", "7d", "2w" before `now_ms`; an RFC 3339 date-time; a local
// "YYYY-MM-DD[( |T)HH:MM[:SS]]". None when the text is none of these.
std::optional<int64_t> parse_since(std::string_view text, int64_t now_ms);

// The indexed project paths (as stored) that `text` designates: the exact or the
// longest enclosing project of a path, else every project below it; or every project
// of that name, case-insensitively. Sorted by bytes when several; may be empty.
std::vector<std::string> resolve_project_paths(std::string_view text, const std::vector<ProjectInfo>& projects);

}  // namespace lirn::tools
