#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "lirn/util/json.hpp"

// Conversions of the time forms agents write to epoch milliseconds (0 = unknown).
namespace lirn {

// An RFC 3339 string gives its instant; a number above 1e12 is milliseconds, a positive
// number up to 1e12 is seconds (fraction dropped after scaling, saturating); all else 0.
int64_t to_epoch_ms(const Json& value);

// The instant of an RFC 3339 date-time; 0 when the text is not one.
int64_t iso_ms(std::string_view text);

// SQLite's datetime text ("2024-05-01 10:00:00[.fff]", UTC) or RFC 3339; 0 when unreadable.
int64_t sqlite_dt_ms(std::string_view text);

// The modification time of file metadata; 0 when it lies before the epoch.
int64_t mtime_ms(const struct stat& st);

}  // namespace lirn
