/*
 * Converts agent timestamps (JSON numbers or strings, RFC 3339 or SQLite datetime text, file
 * mtimes) to epoch milliseconds, with 0 meaning unknown. time_member and iso_member chain a
 * lookup, a conversion and plausible_ms, so a stamp outside the plausible window also reads as 0.
 */
#include "lirn/adapters/time.hpp"

#include <chrono>
#include <limits>
#include <string>

#include "lirn/util/rfc3339.hpp"

namespace lirn {

int64_t to_epoch_ms(const Json& value) {
  if (value.is_string()) return iso_ms(value.get_ref<const std::string&>());
  if (!value.is_number()) return 0;
  double x = value.get<double>();
  // Written as a negation so that a NaN, which compares false to everything, also gives 0.
  if (!(x > 0)) return 0;
  // 1700000000 seconds becomes 1700000000000 ms; 1e12 itself still counts as seconds and becomes
  // 1e15.
  if (x <= 1e12) x *= 1000;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(x);
}

int64_t iso_ms(std::string_view text) { return rfc3339::parse_ms(text).value_or(0); }

int64_t sqlite_dt_ms(std::string_view text) {
  if (const auto ms = rfc3339::parse_ms(text); ms && *ms > 0) return *ms;
  // SQLite text such as "2024-05-01 10:00:00" is not RFC 3339. The space becomes T and a Z is
  // appended, giving 2024-05-01T10:00:00Z, read as UTC.
  std::string fixed(text);
  for (auto& c : fixed) {
    if (c == ' ') c = 'T';
  }
  if (fixed.empty() || fixed.back() != 'Z') fixed += 'Z';
  return rfc3339::parse_ms(fixed).value_or(0);
}

int64_t mtime_ms(const struct stat& st) {
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return ms < 0 ? 0 : ms;
}

int64_t time_member(const Json& obj, const char* key) {
  const Json* v = json::member(obj, key);
  return v != nullptr ? plausible_ms(to_epoch_ms(*v)) : 0;
}

int64_t iso_member(const Json& obj, const char* key) {
  const std::string* s = json::string_member(obj, key);
  return s != nullptr ? plausible_ms(iso_ms(*s)) : 0;
}

TimeSpan plausible_span(int64_t now) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The upper bound is capped at the int64 maximum instead of overflowing when now lies within a
  // day of it.
  return {kPlausibleSinceMs, now > kMax - kPlausibleAheadMs ? kMax : now + kPlausibleAheadMs};
}

int64_t plausible_ms(int64_t ms, int64_t now) {
  const TimeSpan span = plausible_span(now);
  return ms >= span.first_ms && ms <= span.last_ms ? ms : 0;
}

}  // namespace lirn
