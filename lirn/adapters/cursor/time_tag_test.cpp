/*
 * Table test of time_tag_ms: each case wraps the tag text in surrounding words and compares the
 * instant in milliseconds, or none for text that must be rejected.
 */
#include "lirn/adapters/cursor/time_tag.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lirn::cursor {
namespace {

// Words around the tag check that only the tag's inside is read.
std::string tagged(const std::string& inner) { return "before <timestamp>" + inner + "</timestamp> after"; }

TEST(CursorTimeTag, ReadsTheWallClockAndUtcOffset) {
  // The instant of "03:14 PM (UTC+1)"; the other cases shift it by the difference of their offsets
  // in minutes.
  constexpr int64_t k1414 = 1767622440000;  // 2026-01-05 14:14 UTC
  constexpr int64_t kMinute = 60000;
  struct Case {
    std::string inner;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+1)", k1414},
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+5:30)", k1414 - 270 * kMinute},    // 09:44
      {"Monday, Jan 05, 2026, 03:14 PM (UTC-3)", k1414 + 240 * kMinute},       // 18:14
      {"Monday, Jan 05, 2026, 03:14 PM (UTC0)", k1414 + 60 * kMinute},         // no sign: plus
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+1)))", k1414},
      {"  Monday, Jan 05, 2026, 03:14 PM  (extra) (UTC+1)", std::nullopt},      // split at the last " ("
      {"Mon, January 5, 2026, 3:14 pm (UTC+1)", k1414},
      {"Monday, Jan 05, 2026, 12:14 AM (UTC+0)", k1414 - 14 * 60 * kMinute},   // 00:14
      {"Monday, Jan 05, 2026, 12:14 PM (UTC+0)", k1414 - 2 * 60 * kMinute},    // 12:14
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+23:59)", k1414 + 60 * kMinute - (23 * 60 + 59) * kMinute},
      {"Monday, Jan 05, 2026, 03:14 PM (UTC)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM (GMT+1)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM (utc+1)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+24)", std::nullopt},               // a whole day off
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+2147483647)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+99999999999)", std::nullopt},      // not a 32-bit number
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+1:)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM (UTC+x)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM UTC+1", std::nullopt},                  // no " ("
      {"Tuesday, Jan 05, 2026, 03:14 PM (UTC+1)", std::nullopt},               // not that date's weekday
      {"Monday, Feb 30, 2026, 03:14 PM (UTC+1)", std::nullopt},
      {"Monday, Jan 05, 2026, 13:14 PM (UTC+1)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:60 PM (UTC+1)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 (UTC+1)", std::nullopt},
      {"Monday, Jan 05, 2026, 03:14 PM later (UTC+1)", std::nullopt},
      {"2026-01-05 15:14 (UTC+1)", std::nullopt},
      {"Thursday, Jan 01, 1970, 12:00 AM (UTC+1)", std::nullopt},              // before the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(time_tag_ms(tagged(c.inner)), c.ms) << c.inner;

  EXPECT_EQ(time_tag_ms("Monday, Jan 05, 2026, 03:14 PM (UTC+1)"), std::nullopt);  // no tag
  // A tag that is never closed gives none.
  EXPECT_EQ(time_tag_ms("<timestamp>Monday, Jan 05, 2026, 03:14 PM (UTC+1)"), std::nullopt);
  // The first tag counts.
  EXPECT_EQ(time_tag_ms(tagged("bad (UTC+1)") + tagged("Monday, Jan 05, 2026, 03:14 PM (UTC+1)")), std::nullopt);
}

}  // namespace
}  // namespace lirn::cursor
