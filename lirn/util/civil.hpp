#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Civil-calendar arithmetic on the proleptic Gregorian calendar, independent of the
// C library's time-zone rules (a week is always seven civil days, DST or not).
namespace lirn::civil {

struct Date {
  int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  friend bool operator==(const Date&, const Date&) = default;
};

// Days since 1970-01-01 of a civil date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
inline int64_t days_from_civil(const Date& d) { return days_from_civil(d.year, d.month, d.day); }
Date civil_from_days(int64_t days);
// 0 = Monday … 6 = Sunday.
unsigned weekday_from_days(int64_t days);
bool is_leap_year(int64_t y);
unsigned days_in_month(int64_t y, unsigned m);
// Floor division that rounds towards negative infinity.
int64_t floor_div(int64_t a, int64_t b);

// A local (time-zone) broken-down time of an instant, read with localtime_r.
struct LocalTime {
  Date date;
  unsigned hour, minute, second;
  int64_t utc_offset_s;  // seconds east of UTC
};
// The current time in milliseconds since the Unix epoch.
int64_t now_ms();

LocalTime local_time_of_ms(int64_t epoch_ms);
// The offset of the local time zone at an instant, in seconds east of UTC.
int64_t local_offset_at_s(int64_t epoch_s);

// "YYYY-MM-DD" of a date (years 0-9999 zero-padded to four digits).
std::string format_date(const Date& d);
// Parses exactly "YYYY-MM-DD"; none when malformed or not a real date.
std::optional<Date> parse_date(std::string_view s);

}  // namespace lirn::civil
