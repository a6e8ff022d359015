/*
 * Checks parse_since and local_ms across relative, UTC, fixed-offset and daylight-saving cases,
 * and resolve_project_paths against a fixture of five projects. Each test that depends on the
 * local zone sets TZ itself, because set_tz changes process-wide state that carries over into
 * later tests. Expected instants come from utc_ms, which does not depend on the zone.
 */
#include "lirn/tools/scope.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "lirn/util/civil.hpp"

namespace lirn::tools {
namespace {

// A fixed "now" makes the relative results exact.
constexpr int64_t kNow = 1'800'000'000'000;

// Computes expected values with the same day-and-seconds arithmetic as the parser, independent of
// TZ.
int64_t utc_ms(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return (civil::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000;
}

// tzset makes the C library's local-time functions use the new TZ value.
void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(ParseSince, RelativeForms) {
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"30m", kNow - 1'800'000},
      {"0d", kNow},
      {" 2w ", kNow - 1'209'600'000},
      {"24h", kNow - 86'400'000},
      {"+3d", kNow - 3 * 86'400'000LL},
      {"-5d", std::nullopt},
      {"5D", std::nullopt},
      {"d", std::nullopt},
      {"1.5h", std::nullopt},
      {"99999999999999999w", std::nullopt},  // count times unit overflows
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // Streaming the input text names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(parse_since(c.text, kNow), c.want) << c.text;
}

TEST(ParseSince, AbsoluteFormsInUtc) {
  set_tz("UTC");
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2026-09-01", utc_ms(2026, 9, 1)},
      {"2026-09-01 09:30", utc_ms(2026, 9, 1, 9, 30)},
      {"2026-09-01T09:30", utc_ms(2026, 9, 1, 9, 30)},
      {"2026-09-01T09:30:15", utc_ms(2026, 9, 1, 9, 30, 15)},
      {"2026-09-01 09:30:15", utc_ms(2026, 9, 1, 9, 30, 15)},
      {"2026-09-01T09:30:00Z", utc_ms(2026, 9, 1, 9, 30)},
      {"2026-09-01T09:30:00.9999Z", utc_ms(2026, 9, 1, 9, 30) + 999},
      {"2026-09-01T09:30:00+02:00", utc_ms(2026, 9, 1, 7, 30)},
      {"2026-09-01T09:30:00-01:30", utc_ms(2026, 9, 1, 11, 0)},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2026-02-30", std::nullopt},
      {"2026-09-01T25:00", std::nullopt},
      {"2026-09-01T09:30:00+2", std::nullopt},
      {"2026-09-01x", std::nullopt},
      {"2026/09/01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_since(c.text, kNow), c.want) << c.text;
}

TEST(ParseSince, LocalFormsFollowTheZoneButOffsetsDoNot) {
  // A POSIX zone nine hours ahead of UTC with no daylight saving: local midnight on 2026-09-01 is
  // 15:00 UTC on the day before, while the Z form ignores the zone.
  set_tz("JST-9");
  EXPECT_EQ(parse_since("2026-09-01", kNow), utc_ms(2026, 8, 31, 15));
  EXPECT_EQ(parse_since("2026-09-01 09:30", kNow), utc_ms(2026, 9, 1, 0, 30));
  EXPECT_EQ(parse_since("2026-09-01T09:30:00Z", kNow), utc_ms(2026, 9, 1, 9, 30));
}

TEST(LocalMs, DaylightSavingGapsAndRepeats) {
  // A POSIX rule: UTC+1, with summer time from the last Sunday of March to the last Sunday of
  // October, ending at 03:00 local.
  set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2026-03-29 02:30 does not exist; 2026-10-25 02:30 happens twice (the earlier is CEST).
  EXPECT_EQ(local_ms({2026, 3, 29, 2, 30, 0}), std::nullopt);
  // The earlier of the two 02:30s is in summer time (UTC+2), which is 00:30 UTC.
  EXPECT_EQ(local_ms({2026, 10, 25, 2, 30, 0}), utc_ms(2026, 10, 25, 0, 30));
  EXPECT_EQ(local_ms({2026, 7, 1, 12, 0, 0}), utc_ms(2026, 7, 1, 10));
  EXPECT_EQ(local_ms({2026, 1, 1, 12, 0, 0}), utc_ms(2026, 1, 1, 11));
  // A time inside the gap is also rejected through parse_since.
  EXPECT_EQ(parse_since("2026-03-29 02:30", kNow), std::nullopt);
}

// Includes a project with an empty path and one stored with a trailing slash, to check that the
// first is skipped and the second is returned as stored.
std::vector<ProjectInfo> fixture_projects() {
  return {
      {"/home/u/app/web", "web", 2, 300},
      {"/home/u/app", "app", 1, 200},
      {"/srv2/App", "App", 1, 150},
      {"", "Unknown project", 4, 100},
      {"/data/x/", "x", 1, 50},
  };
}

TEST(ResolveProjectPaths, PathsAndNames) {
  // The "~" cases expect this directory as home.
  setenv("LIRN_HOME", "/home/u", 1);
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V want;
  } cases[] = {
      {"/home/u/app/web/src", {"/home/u/app/web"}},
      {"/home/u/", {"/home/u/app", "/home/u/app/web"}},
      {"/home/u/app/", {"/home/u/app"}},
      {"/home/u/application", {}},
      {"/srv", {}},
      {"/data/x", {"/data/x/"}},
      {"/data/x/y", {"/data/x/"}},
      {"~/app", {"/home/u/app"}},
      {"~", {"/home/u/app", "/home/u/app/web"}},
      {"APP", {"/home/u/app", "/srv2/App"}},
      {"u/app", {}},
      {"/", {"/data/x/", "/home/u/app", "/home/u/app/web", "/srv2/App"}},
      {"unknown project", {}},
      {"  ", {}},
  };
  const auto projects = fixture_projects();
  for (const auto& c : cases) EXPECT_EQ(resolve_project_paths(c.text, projects), c.want) << c.text;
}

}  // namespace
}  // namespace lirn::tools
