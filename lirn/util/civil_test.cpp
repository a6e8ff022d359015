/*
 * Tests the calendar arithmetic with known dates, an exhaustive walk over 160000 consecutive days,
 * leap-year and month-length checks, and floor division signs. It also covers date parsing and
 * formatting, and local time under TZ settings fixed through setenv and tzset.
 */
#include "lirn/util/civil.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace lirn::civil {
namespace {

TEST(Civil, KnownDays) {
  struct Case {
    Date date;
    int64_t days;
    unsigned weekday;  // Monday = 0
  };
  // Each date is checked in both directions along with its weekday. The cases include days before
  // 1970, leap days, century years and year 0.
  const Case cases[] = {
      {{1970, 1, 1}, 0, 3},       {{1969, 12, 31}, -1, 2},    {{2000, 3, 1}, 11017, 2},
      {{2024, 2, 29}, 19782, 3},  {{2024, 1, 1}, 19723, 0},   {{1900, 3, 1}, -25508, 3},
      {{1600, 2, 29}, -135081, 1}, {{0, 3, 1}, -719468, 2},    {{2038, 1, 19}, 24855, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_date(c.date));
    EXPECT_EQ(days_from_civil(c.date), c.days);
    EXPECT_EQ(civil_from_days(c.days), c.date);
    EXPECT_EQ(weekday_from_days(c.days), c.weekday);
  }
}

TEST(Civil, EveryDayRoundTripsAndFollowsTheLastOne) {
  Date prev = civil_from_days(-80000);
  // The walk covers about 219 years on each side of 1970, crossing 1800, 1900, 2000 and 2100. Each
  // step must round-trip, advance the weekday by one, and move the date by exactly one day or to
  // the first of the next month.
  for (int64_t z = -79999; z <= 80000; ++z) {
    const Date d = civil_from_days(z);
    ASSERT_EQ(days_from_civil(d), z);
    ASSERT_EQ(weekday_from_days(z), (weekday_from_days(z - 1) + 1) % 7);
    const bool next_day = d.day == prev.day + 1 && d.month == prev.month && d.year == prev.year;
    const bool next_month = d.day == 1 && prev.day == days_in_month(prev.year, prev.month) &&
                            (d.month == prev.month + 1 || (d.month == 1 && prev.month == 12 && d.year == prev.year + 1));
    ASSERT_TRUE(next_day || next_month) << format_date(prev) << " -> " << format_date(d);
    prev = d;
  }
}

TEST(Civil, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
  // Out-of-range months give 0 rather than failing.
  EXPECT_EQ(days_in_month(2023, 0), 0u);
  EXPECT_EQ(days_in_month(2023, 13), 0u);
}

TEST(Civil, FloorDivision) {
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {
      {7, 2, 3}, {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {-8, 2, -4}, {0, 5, 0}, {-1, 1000, -1},
  };
  for (const auto& [a, b, q] : cases) EXPECT_EQ(floor_div(a, b), q) << a << "/" << b;
}

TEST(Civil, ParseAndFormatDates) {
  const std::pair<const char*, std::optional<Date>> cases[] = {
      {"2024-02-29", Date{2024, 2, 29}},
      {"0001-01-01", Date{1, 1, 1}},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"+024-01-01", std::nullopt},
      {"", std::nullopt},
  };
  // Only valid dates are formatted back, so each accepted text must round-trip exactly.
  for (const auto& [text, date] : cases) {
    EXPECT_EQ(parse_date(text), date) << text;
    if (date) {
      EXPECT_EQ(format_date(*date), text);
    }
  }
  EXPECT_EQ(format_date({987, 3, 4}), "0987-03-04");
}

TEST(Civil, LocalTimeFollowsTheZone) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // With TZ pinned to UTC, -1 ms must floor to 23:59:59 on the previous day, which is 86399
  // seconds.
  LocalTime t = local_time_of_ms(-1);  // one millisecond before the epoch
  EXPECT_EQ(t.date, (Date{1969, 12, 31}));
  EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, 86399u);

  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  struct Case {
    int64_t ms;
    Date date;
    unsigned hour;
    int64_t offset;
  };
  // EST5EDT gives -18000 s in winter and -14400 s under daylight time. The third instant, on
  // January 1 in UTC, is 22:59:59 on December 31 locally.
  const Case cases[] = {
      {1704085200000, {2024, 1, 1}, 0, -18000},    // 2024-01-01T05:00Z
      {1720000000000, {2024, 7, 3}, 5, -14400},    // 2024-07-03T09:46:40Z
      {1704081599999, {2023, 12, 31}, 22, -18000},  // 2024-01-01T03:59:59.999Z
  };
  for (const auto& c : cases) {
    t = local_time_of_ms(c.ms);
    EXPECT_EQ(t.date, c.date) << c.ms;
    EXPECT_EQ(t.hour, c.hour) << c.ms;
    EXPECT_EQ(t.utc_offset_s, c.offset) << c.ms;
    // Dividing by 1000 truncates, which matches floor here because every instant is positive.
    EXPECT_EQ(local_offset_at_s(c.ms / 1000), c.offset);
  }
}

}  // namespace
}  // namespace lirn::civil
