/*
 * Tests the two pure date helpers with case tables, then runs Store::insights end to end on a
 * QueryIndex fixture filled with sessions and messages. The insights tests set a time zone with
 * ScopedTz before building the index. local_ms turns wall-clock times into instants in that zone,
 * and insights buckets instants back into local hours, weekdays, months and dates in the same
 * zone. The cases cover these rules: streaks survive until the day after yesterday, weeks start on
 * Monday, archived sessions and messages without a session are left out, token sums saturate at
 * the int64 maximum, and equal counts are ordered by name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "lirn/store/insights.hpp"
#include "lirn/store/query_test_fixture.hpp"
#include "lirn/store/store.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lirn {
namespace {

using civil::Date;
using ::testing::ElementsAre;
using testing::QueryIndex;
using Daily = std::vector<std::pair<Date, int64_t>>;

// Sets the process's time zone for one test and puts the previous one back.
class ScopedTz {
 public:
  // getenv's result is copied into old_ before setenv, because setenv may reuse the storage that
  // pointer refers to.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes mktime and the local-time conversions inside insights read the new TZ. Without
    // it they could keep using the zone cached before the change.
    tzset();
  }
  // A TZ that was unset before the test is unset again rather than set to an empty string, which
  // some C libraries read as UTC.
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Epoch ms of a wall-clock time in the current time zone.
int64_t local_ms(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // A negative tm_isdst lets mktime decide whether daylight saving applies. In Berlin, 2024-03-31
  // 01:30 then resolves as CET and 03:30 as CEST, so the two times are one real hour apart.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

Date day(int64_t y, unsigned m, unsigned d) { return {y, m, d}; }

TEST(ComputeStreaks, RunsOfConsecutiveCivilDays) {
  struct Case {
    const char* name;
    std::vector<Date> days;
    Date today;
    int64_t current, longest;
  };
  // Each case gives every day a count of 1, so only the dates matter. A run still counts as
  // current if its last day is today or yesterday, which is why the run ending 2024-05-06 keeps 3
  // when today is 05-07 but gives 0 when today is 05-08. The leap-day cases check that 2024-02-29
  // exists and that 2023 and 2100 have no Feb 29.
  const Case cases[] = {
      {"no days", {}, day(2024, 5, 6), 0, 0},
      {"ends today", {day(2024, 5, 4), day(2024, 5, 5), day(2024, 5, 6)}, day(2024, 5, 6), 3, 3},
      {"ends yesterday", {day(2024, 5, 4), day(2024, 5, 5), day(2024, 5, 6)}, day(2024, 5, 7), 3, 3},
      {"ends the day before yesterday", {day(2024, 5, 4), day(2024, 5, 5), day(2024, 5, 6)}, day(2024, 5, 8), 0, 3},
      {"gap inside",
       {day(2024, 5, 1), day(2024, 5, 2), day(2024, 5, 3), day(2024, 5, 5), day(2024, 5, 6)},
       day(2024, 5, 6), 2, 3},
      {"across a year boundary", {day(2023, 12, 30), day(2023, 12, 31), day(2024, 1, 1)}, day(2024, 1, 1), 3, 3},
      {"across a leap day", {day(2024, 2, 28), day(2024, 2, 29), day(2024, 3, 1)}, day(2024, 3, 2), 3, 3},
      {"no leap day in 2023", {day(2023, 2, 28), day(2023, 3, 1)}, day(2023, 3, 1), 2, 2},
      {"no leap day in 2100", {day(2100, 2, 28), day(2100, 3, 1)}, day(2100, 3, 1), 2, 2},
      {"a missing leap day breaks the run", {day(2024, 2, 28), day(2024, 3, 1)}, day(2024, 3, 1), 1, 1},
  };
  for (const auto& c : cases) {
    Daily daily;
    for (const auto& d : c.days) daily.emplace_back(d, 1);
    EXPECT_EQ(compute_streaks(daily, c.today), std::make_pair(c.current, c.longest)) << c.name;
  }
}

TEST(TrendWeekIndex, MondayBasedWeeksEndingThisWeek) {
  struct Case {
    Date today, date;
    std::optional<size_t> index;
  };
  // 2024-04-03 is a Wednesday, so index 52 covers Monday 04-01 through Sunday 04-07. Index 0 is 52
  // weeks earlier and starts Monday 2023-04-03, so 2023-04-02 falls outside. A date after this
  // week's Sunday gets no index. In the 2025-01-01 cases the week crosses the year boundary, and
  // 2024-12-30 is its Monday.
  const Case cases[] = {
      {day(2024, 4, 3), day(2024, 4, 3), 52},
      {day(2024, 4, 3), day(2024, 4, 1), 52},   // this week's Monday
      {day(2024, 4, 3), day(2024, 4, 7), 52},   // this week's Sunday
      {day(2024, 4, 3), day(2024, 3, 31), 51},  // the Sunday before, a daylight-saving change in Europe
      {day(2024, 4, 3), day(2024, 3, 25), 51},
      {day(2024, 4, 3), day(2023, 4, 3), 0},    // 52 weeks back
      {day(2024, 4, 3), day(2023, 4, 2), std::nullopt},
      {day(2024, 4, 3), day(2024, 4, 8), std::nullopt},  // a later week
      {day(2025, 1, 1), day(2024, 12, 30), 52},
      {day(2025, 1, 1), day(2024, 12, 29), 51},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trend_week_index(c.today, c.date), c.index)
        << civil::format_date(c.today) << " " << civil::format_date(c.date);
  }
}

TEST(Insights, EmptyIndex) {
  ScopedTz tz("UTC");
  QueryIndex idx;
  // Both a writable and a read-only store must return zeros and empty lists for an empty index.
  // as_of still echoes the requested date.
  for (auto store : {Store::open(idx.path()), Store::open_read_only(idx.path())}) {
    const auto d = store->insights(day(2024, 4, 3));
    EXPECT_EQ(d.as_of, day(2024, 4, 3));
    EXPECT_EQ(d.sessions + d.prompts + d.tokens + d.project_count + d.first_time, 0);
    EXPECT_EQ(std::make_pair(d.current_streak, d.longest_streak), std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_TRUE(d.daily.empty() && d.daily_sessions.empty());
    EXPECT_TRUE(d.agents.empty() && d.projects.empty() && d.models.empty() && d.trend_agents.empty());
    EXPECT_EQ(d.hourly, (std::array<int64_t, 24>{}));
    EXPECT_EQ(d.weekday, (std::array<int64_t, 7>{}));
    EXPECT_EQ(d.monthly, (std::array<int64_t, 12>{}));
  }
}

TEST(Insights, HourAndWeekdayFollowTheLocalTimeZone) {
  // 2024-01-01T02:00Z, a Monday in UTC.
  const int64_t instant = civil::days_from_civil(2024, 1, 1) * 86400000 + 2 * 3600000;
  struct Case {
    const char* tz;
    size_t hour, weekday, month;
    Date date;
  };
  // The instant is 2024-01-01 02:00 UTC. In New York that is 21:00 on Sunday 2023-12-31, so the
  // hour is 21, the Monday-first weekday index is 6, the month index is 11, and the day is the
  // previous one. In Tokyo it is 11:00 on the same Monday.
  const Case cases[] = {
      {"UTC", 2, 0, 0, day(2024, 1, 1)},
      {"America/New_York", 21, 6, 11, day(2023, 12, 31)},
      {"Asia/Tokyo", 11, 0, 0, day(2024, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    QueryIndex idx;
    idx.add({.key = "k", .created = instant});
    idx.message({.key = "k", .text = "hi", .ts = instant});
    const auto d = idx.store().insights(day(2024, 1, 2));
    std::array<int64_t, 24> hourly{};
    hourly[c.hour] = 1;
    std::array<int64_t, 7> weekday{};
    weekday[c.weekday] = 1;
    std::array<int64_t, 12> monthly{};
    monthly[c.month] = 1;
    EXPECT_EQ(d.hourly, hourly);
    EXPECT_EQ(d.weekday, weekday);
    EXPECT_EQ(d.monthly, monthly);
    EXPECT_EQ(d.daily, (Daily{{c.date, 1}}));
    EXPECT_EQ(d.daily_sessions, (Daily{{c.date, 1}}));
  }
}

TEST(Insights, CountsOverADaylightSavingWeekInBerlin) {
  ScopedTz tz("Europe/Berlin");
  // The week of 03-25 is 167 hours long because clocks skip 02:00–03:00 on 03-31. Week indexes
  // must therefore come from calendar dates, not from dividing elapsed time by a fixed week
  // length.
  const Date today = day(2024, 4, 3);  // a Wednesday; clocks went forward on Sunday 2024-03-31
  QueryIndex idx;
  idx.add_all({
      {.key = "codex:a", .project_path = "/w/app", .project_name = "app", .created = local_ms(2024, 3, 25, 9, 0),
       .tokens = 100, .model = "gpt-5"},
      {.key = "claude-code:b", .agent = "claude-code", .created = local_ms(2024, 4, 2, 12, 0)},
      {.key = "codex:c", .project_path = "/w/app", .project_name = "app", .tokens = 50, .model = ""},
      {.key = "gemini:x", .agent = "gemini", .project_path = "/w/zzz", .project_name = "zzz",
       .created = local_ms(2024, 4, 1, 8, 0), .tokens = 999, .model = "gem", .archived = 1},
  });
  idx.messages({
      {.key = "codex:a", .text = "monday", .ts = local_ms(2024, 3, 25, 9, 30)},
      {.key = "codex:a", .text = "before the change", .ts = local_ms(2024, 3, 31, 1, 30)},
      {.key = "codex:a", .text = "after the change", .ts = local_ms(2024, 3, 31, 3, 30)},
      {.key = "codex:a", .text = "a reply", .ts = local_ms(2024, 3, 31, 3, 31), .role = "assistant"},
      {.key = "codex:a", .text = "to a subagent", .ts = local_ms(2024, 3, 31, 3, 32), .sidechain = "sub"},
      {.key = "claude-code:b", .text = "today", .ts = local_ms(2024, 4, 3, 10, 0)},
      {.key = "claude-code:b", .text = "no time"},
      {.key = "claude-code:b", .text = "tomorrow", .ts = local_ms(2024, 4, 4, 10, 0)},
      {.key = "codex:c", .text = "just after local midnight", .ts = local_ms(2024, 4, 3, 0, 30)},
      {.key = "gemini:x", .text = "archived", .ts = local_ms(2024, 4, 3, 11, 0)},
      {.key = "gone", .text = "orphan", .ts = local_ms(2024, 4, 3, 11, 0)},
  });
  const auto d = idx.store().insights(today);

  // gemini:x is archived, so its session and 999 tokens are left out: 100 + 50 gives 150 tokens.
  // codex:c has no created time and so adds nothing to daily_sessions.
  EXPECT_EQ(d.sessions, 3);
  EXPECT_EQ(d.tokens, 150);
  EXPECT_EQ(d.project_count, 1);
  EXPECT_EQ(d.first_time, local_ms(2024, 3, 25, 9, 0));
  // Seven prompts are counted: the three user messages of codex:a (the assistant reply and the
  // sidechain message are excluded), the three of claude-code:b, and one of codex:c. The archived
  // session's message and the message whose key matches no session are not counted.
  EXPECT_EQ(d.prompts, 7);  // undated and future prompts included
  // The per-day, hourly, weekday, monthly and trend counts leave out the undated message and the
  // one dated tomorrow (04-04). That is why hour 10 is 1, not 2, even though both "today" and
  // "tomorrow" are at 10:00.
  EXPECT_EQ(d.daily, (Daily{{day(2024, 3, 25), 1}, {day(2024, 3, 31), 2}, {day(2024, 4, 3), 2}}));
  std::array<int64_t, 24> hourly{};
  hourly[0] = hourly[1] = hourly[3] = hourly[9] = hourly[10] = 1;
  EXPECT_EQ(d.hourly, hourly);
  EXPECT_EQ(d.weekday, (std::array<int64_t, 7>{1, 0, 2, 0, 0, 0, 2}));
  EXPECT_EQ(d.monthly, (std::array<int64_t, 12>{0, 0, 3, 2}));
  EXPECT_EQ(std::make_pair(d.current_streak, d.longest_streak), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(d.daily_sessions, (Daily{{day(2024, 3, 25), 1}, {day(2024, 4, 2), 1}}));

  // codex has 2 sessions, 4 prompts and 150 tokens. In models, codex:c's empty model name gets no
  // row, so gpt-5 carries only codex:a's 100 tokens.
  EXPECT_THAT(d.agents, ElementsAre(UsageTally{"codex", 2, 4, 150}, UsageTally{"claude-code", 1, 3, 0}));
  EXPECT_THAT(d.projects, ElementsAre(UsageTally{"app", 2, 4, 150}));
  EXPECT_THAT(d.models, ElementsAre(UsageTally{"gpt-5", 1, 3, 100}));

  // The week of 2024-03-25 is the one before today's although it is an hour short.
  TrendSeries codex{"codex", {}}, claude{"claude-code", {}};
  // The three codex:a prompts on 03-25 and 03-31 land in week 51. codex:c's 00:30 prompt on 04-03
  // is in this week.
  codex.weekly[51] = 3;
  codex.weekly[52] = 1;
  claude.weekly[52] = 1;
  EXPECT_THAT(d.trend_agents, ElementsAre(codex, claude));
}

TEST(Insights, TokenSumsSaturateInsteadOfFailing) {
  ScopedTz tz("UTC");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  QueryIndex idx;
  idx.add_all({
      {.key = "codex:a", .project_path = "/w/app", .project_name = "app", .tokens = kMax, .model = "m"},
      {.key = "codex:b", .project_path = "/w/app", .project_name = "app", .tokens = kMax, .model = "m"},
      {.key = "codex:c", .tokens = 7},
  });
  const auto d = idx.store().insights(day(2024, 6, 5));
  EXPECT_EQ(d.sessions, 3);
  // The token totals are kMax + kMax + 7. They are clamped to kMax at every level instead of
  // overflowing or throwing.
  EXPECT_EQ(d.tokens, kMax);
  EXPECT_THAT(d.agents, ElementsAre(UsageTally{"codex", 3, 0, kMax}));
  EXPECT_THAT(d.projects, ElementsAre(UsageTally{"app", 2, 0, kMax}));
  EXPECT_THAT(d.models, ElementsAre(UsageTally{"m", 2, 0, kMax}));
}

TEST(Insights, TiesAreBrokenByName) {
  ScopedTz tz("UTC");
  const Date today = day(2024, 6, 5);
  const int64_t noon = civil::days_from_civil(today) * 86400000 + 12 * 3600000;
  QueryIndex idx;
  // grok's session and prompt are 53 weeks before noon today. That is earlier than Monday
  // 2023-06-05, the start of week 0, so grok gets no trend series but is still counted in the
  // all-time agent and model totals.
  idx.add_all({
      {.key = "kiro:1", .agent = "kiro", .created = noon, .model = "m-b"},
      {.key = "codex:1", .created = noon, .model = "m-a"},
      {.key = "grok:1", .agent = "grok", .created = noon - 53LL * 7 * 86400000, .model = "m-c"},
  });
  idx.messages({
      {.key = "kiro:1", .text = "x", .ts = noon},
      {.key = "codex:1", .text = "y", .ts = noon},
      {.key = "grok:1", .text = "53 weeks ago", .ts = noon - 53LL * 7 * 86400000},
  });
  const auto d = idx.store().insights(today);
  ASSERT_EQ(d.trend_agents.size(), 2u);  // grok has no prompt in the 53 weeks
  EXPECT_EQ(d.trend_agents[0].name, "codex");
  EXPECT_EQ(d.trend_agents[1].name, "kiro");
  // Every agent ties at 1 session, 1 prompt and 0 tokens, so the order is alphabetical by name.
  EXPECT_THAT(d.agents, ElementsAre(UsageTally{"codex", 1, 1, 0}, UsageTally{"grok", 1, 1, 0},
                                    UsageTally{"kiro", 1, 1, 0}));
  EXPECT_EQ(d.models.size(), 3u);
  EXPECT_EQ(d.models[0].name, "m-a");
}

}  // namespace
}  // namespace lirn
