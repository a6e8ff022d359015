/*
 * Converts between civil dates and day counts from 1970-01-01 on the proleptic Gregorian calendar,
 * and reads local broken-down time through localtime_r. The day conversions count years from March
 * so the leap day falls last. They split time into 400-year eras of 146097 days and use floor
 * division, so dates before 1970 work the same way.
 */
#include "lirn/util/civil.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace lirn::civil {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Truncation rounds towards zero, so a nonzero remainder with mixed signs moves the quotient
  // down: -7 / 2 gives -3, then -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Howard Hinnant's algorithms.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01: era 5, yoe 0 and doy 0, so the result is 5 * 146097 - 719468 = 11017. Here
  // -719468 is the day count of 0000-03-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Date civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the previous March-based year, so the year is raised back.
  return {y + (m <= 2), m, d};
}

unsigned weekday_from_days(int64_t z) {
  // 1970-01-01 was a Thursday (3 with Monday = 0).
  return static_cast<unsigned>(((z % 7) + 7 + 3) % 7);
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && is_leap_year(y)) return 29;
  return (m >= 1 && m <= 12) ? kDays[m - 1] : 0;
}

LocalTime local_time_of_ms(int64_t epoch_ms) {
  // floor_div keeps -1 ms in the second before the epoch rather than rounding it up to 0.
  const std::time_t secs = static_cast<std::time_t>(floor_div(epoch_ms, 1000));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    // Out of the C library's range: fall back to UTC arithmetic.
    const int64_t days = floor_div(secs, 86400);
    const int64_t rem = secs - days * 86400;
    return {civil_from_days(days), static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60), 0};
  }
  return {{static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
           static_cast<unsigned>(tm.tm_mday)},
          static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
          static_cast<unsigned>(tm.tm_sec), static_cast<int64_t>(tm.tm_gmtoff)};
}

int64_t local_offset_at_s(int64_t epoch_s) { return local_time_of_ms(epoch_s * 1000).utc_offset_s; }

std::string format_date(const Date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::optional<Date> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t from, size_t len) -> std::optional<unsigned> {
    unsigned v = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  // The month range is tested first, so days_in_month only sees 1-12 here; any four-digit year,
  // 0000 included, is accepted.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return Date{static_cast<int64_t>(*y), *m, *d};
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace lirn::civil
