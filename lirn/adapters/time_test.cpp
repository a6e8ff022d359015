/*
 * Tests the time conversions with tables of inputs and expected milliseconds: number scaling and
 * saturation, RFC 3339 and SQLite text, mtimes, span widening, the member readers and the
 * plausible window. The plausible-window table passes a fixed now so its results do not depend on
 * the clock; only the last two checks read the real clock.
 */
#include "lirn/adapters/time.hpp"
#include "lirn/util/civil.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace lirn {
namespace {

TEST(ToEpochMs, NumbersAndStrings) {
  struct Case {
    Json value;
    int64_t ms;
  };
  // Integers, doubles and the uint64 maximum all pass through get<double>. So 1.9 seconds gives
  // 1900 ms, and both 1e300 and the uint64 maximum saturate to the int64 maximum.
  const Case cases[] = {
      {1700000000, 1700000000000},                 // seconds
      {1700000000123LL, 1700000000123},            // already milliseconds
      {1000000000000LL, 1000000000000000},         // exactly 1e12 still counts as seconds
      {1000000000001LL, 1000000000001},
      {1.9, 1900},
      {1700000000.5, 1700000000500},
      {0, 0},
      {-5, 0},
      {-1.5, 0},
      {true, 0},
      {nullptr, 0},
      {Json::array({1700000000}), 0},
      {Json::object(), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"2024-05-01T12:00:00.123456+02:00", 1714557600123},
      {"2024-05-01", 0},
      {"yesterday", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_epoch_ms(c.value), c.ms) << c.value.dump();
}

TEST(IsoMs, RequiresAFullDateTime) {
  // The +02:00 offset is taken off, so 12:00 local is 10:00Z, 1714557600 seconds. The fraction
  // .123456 is cut to 123 ms.
  EXPECT_EQ(iso_ms("2024-05-01T12:00:00.123456+02:00"), 1714557600123);
  EXPECT_EQ(iso_ms("2024-05-01"), 0);
  EXPECT_EQ(iso_ms(""), 0);
}

TEST(SqliteDtMs, ReadsSqliteTextAsUtc) {
  EXPECT_EQ(sqlite_dt_ms("2024-05-01 10:00:00"), 1714557600000);
  // The fraction .5 gives 500 ms once the space is replaced and a Z appended.
  EXPECT_EQ(sqlite_dt_ms("2024-05-01 10:00:00.5"), 1714557600500);
  // Already RFC 3339, so the first parse succeeds and no rewriting happens.
  EXPECT_EQ(sqlite_dt_ms("2024-05-01T12:00:00+02:00"), 1714557600000);
  EXPECT_EQ(sqlite_dt_ms(""), 0);
  EXPECT_EQ(sqlite_dt_ms("not a date"), 0);
}

TEST(MtimeMs, BeforeTheEpochIsUnknown) {
  struct stat st {};
  st.st_mtim.tv_sec = 1700000000;
  st.st_mtim.tv_nsec = 987654321;
  // 987654321 ns truncates to 987 ms.
  EXPECT_EQ(mtime_ms(st), 1700000000987);
  st.st_mtim.tv_sec = -10;
  EXPECT_EQ(mtime_ms(st), 0);
}

TEST(WidenSpan, FirstAndLargest) {
  struct Case {
    std::vector<int64_t> times;
    int64_t first, last;
  };
  // {300, 100, 200} gives first 300, not the smallest, because only the first positive time is
  // kept there while last tracks the maximum. Zero and negative times are passed over.
  const Case cases[] = {
      {{}, 0, 0},
      {{300, 100, 200}, 300, 300},
      {{100, 300, 200}, 100, 300},
      {{0, -5, 100}, 100, 100},
  };
  for (const auto& c : cases) {
    int64_t first = 0;
    int64_t last = 0;
    for (const int64_t t : c.times) widen_span(first, last, t);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

TEST(TimeMembers, PlausibleTimesOnly) {
  struct Case {
    Json value;
    int64_t any_form;
    int64_t rfc3339;
  };
  // Seconds and milliseconds both count for time_member, but iso_member reads only strings, so
  // numbers give 0 there. A 1989 stamp and 5 seconds fall before 1990.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600000, 1735689600000},
      {1735689600, 1735689600000, 0},
      {1735689600000LL, 1735689600000, 0},
      {"1989-12-31T23:59:59Z", 0, 0},
      {5, 0, 0},
      {"yesterday", 0, 0},
      {nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    const Json obj = {{"t", c.value}};
    EXPECT_EQ(time_member(obj, "t"), c.any_form) << c.value.dump();
    EXPECT_EQ(iso_member(obj, "t"), c.rfc3339) << c.value.dump();
  }
  EXPECT_EQ(time_member(Json::object(), "t"), 0);
  EXPECT_EQ(iso_member(Json::object(), "t"), 0);
}

TEST(PlausibleMs, OnlyTimesFrom1990ToADayAheadCount) {
  constexpr int64_t kNow = 1741000000000;  // 2025-03-03
  constexpr int64_t kDay = 86400000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t ms;
    int64_t want;
  };
  // Each window edge is tried on both sides: the first instant of 1990 and now plus one day are
  // inclusive, and one millisecond beyond either gives 0.
  const Case cases[] = {
      {"a recent time", kNow - 5000, kNow - 5000},
      {"the first instant of 1990", 631152000000, 631152000000},
      {"just before 1990", 631151999999, 0},
      {"unknown stays unknown", 0, 0},
      {"before the epoch", -1, 0},
      {"exactly a day ahead (a fast clock)", kNow + kDay, kNow + kDay},
      {"more than a day ahead", kNow + kDay + 1, 0},
      {"seconds misread as milliseconds", 1741000000, 0},
      {"nanoseconds misread as milliseconds", 1741000000000000000, 0},
      {"a saturated 1e300", to_epoch_ms(Json(1e300)), 0},
      {"the largest value", kMax, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(plausible_ms(c.ms, kNow), c.want) << c.name;

  // A now equal to the int64 maximum exercises the cap in plausible_span, so last_ms stays at the
  // maximum and the maximum itself is accepted.
  EXPECT_EQ(plausible_ms(kMax, kMax), kMax) << "a `now` at the top of the range does not overflow";
  const int64_t now = civil::now_ms();
  EXPECT_EQ(plausible_ms(now), now) << "the default compares against the real clock";
  // Two days ahead lies outside the window whatever the exact reading of the clock.
  EXPECT_EQ(plausible_ms(now + 2 * kDay), 0);
}

}  // namespace
}  // namespace lirn
