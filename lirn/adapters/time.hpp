#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "lirn/util/civil.hpp"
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

// The first instant an agent's record can carry: 1990-01-01T00:00:00Z.
inline constexpr int64_t kPlausibleSinceMs = 631152000000;
// How far past the present a record may be dated (another machine's clock may run ahead).
inline constexpr int64_t kPlausibleAheadMs = int64_t{24} * 3600 * 1000;

// `ms` when a record can carry it (from kPlausibleSinceMs to kPlausibleAheadMs past
// `now`); else 0, so that a damaged or misread stamp (1e300, nanoseconds read as
// milliseconds, a zeroed clock) counts as unknown instead of sorting its session first.
int64_t plausible_ms(int64_t ms, int64_t now = civil::now_ms());

// Widens the span from `first` to `last` (epoch ms, 0 = none yet) to hold a record time
// `ms`: the first one seen and the largest; a time not above 0 is passed over.
inline void widen_span(int64_t& first, int64_t& last, int64_t ms) {
  if (ms <= 0) return;
  if (first == 0) first = ms;
  if (ms > last) last = ms;
}

// The member `key` read as to_epoch_ms reads a value, kept when plausible; else 0.
int64_t time_member(const Json& obj, const char* key);

// The member `key` when it is a string holding a plausible RFC 3339 instant; else 0.
int64_t iso_member(const Json& obj, const char* key);

// The span plausible_ms accepts, for queries that filter stored times themselves.
struct TimeSpan {
  int64_t first_ms;
  int64_t last_ms;
};
TimeSpan plausible_span(int64_t now = civil::now_ms());

}  // namespace lirn
