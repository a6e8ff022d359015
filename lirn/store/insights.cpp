// Usage statistics, counted in the database on a private connection and grouped by
// local date, hour, weekday and month.
#include "lirn/store/insights.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "lirn/store/store.hpp"

namespace lirn {
namespace {

// Trend arrays hold this many weekly slots; the current week is the last, index 52.
constexpr size_t kTrendWeeks = 53;

// Counts only user prompts of unarchived sessions, outside sidechains; spliced in after each
// SELECT list.
const std::string kPromptSource =
    "FROM messages m JOIN sessions s ON s.key = m.session_key\n"
    "             WHERE s.archived = 0 AND m.role = 'user' AND m.sidechain_id IS NULL";

// A local date read from the database, when it is one and not after today.
std::optional<civil::Date> dated(const std::optional<std::string>& text, int64_t today_days) {
  if (!text) return std::nullopt;
  const auto date = civil::parse_date(*text);
  // A date after today, as from a clock set ahead, is dropped like an unparsable one.
  if (!date || civil::days_from_civil(*date) > today_days) return std::nullopt;
  return date;
}

// Prompt counts keyed by agent id, project path and model, plus a 53-slot weekly row per agent.
struct PromptOwners {
  std::map<std::string, int64_t> by_agent, by_project, by_model;
  std::map<std::string, std::array<int64_t, kTrendWeeks>> trend;
};

// Token counts saturate at the largest integer, so SUM would fail whole with "integer
// overflow" past it; TOTAL adds in floating point (exact up to 2^53) and the cast clamps.
std::string token_sum(std::string_view column) { return fmt::format("CAST(TOTAL({}) AS INTEGER)", column); }

void count_totals(sql::Connection& conn, InsightsData& d) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT COUNT(*), {},\n"
      "                    COALESCE(MIN(NULLIF(created_at,0)),0),\n"
      "                    COUNT(DISTINCT NULLIF(project_path,''))\n"
      "             FROM sessions WHERE archived = 0",
      token_sum("tokens_used")));
  // An aggregate without GROUP BY yields one row even with no sessions, so the step is not
  // checked; MIN over no non-zero created_at gives NULL, turned into 0.
  stmt.step();
  d.sessions = stmt.strict_int64(0);
  d.tokens = stmt.strict_int64(1);
  d.first_time = stmt.strict_int64(2);
  d.project_count = stmt.strict_int64(3);
}

void count_prompt_times(sql::Connection& conn, int64_t today_days, InsightsData& d) {
  // Rows with ts of 0 or below have NULL date and hour: counted in d.prompts, but in no hourly,
  // weekday, monthly or daily bucket.
  auto& stmt = conn.cached(
      "SELECT CASE WHEN m.ts > 0 THEN date(m.ts/1000,'unixepoch','localtime') END d,\n"
      "                    CASE WHEN m.ts > 0 THEN CAST(strftime('%H', m.ts/1000,'unixepoch','localtime') AS INTEGER) END h,\n"
      "                    COUNT(*)\n"
      "             " + kPromptSource + "\n"
      "             GROUP BY d, h ORDER BY d");
  sql::ResetGuard guard(stmt);
  while (stmt.step()) {
    const int64_t count = stmt.strict_int64(2);
    d.prompts += count;
    const auto date = dated(stmt.strict_opt_text(0), today_days);
    if (!date) continue;
    const auto hour = stmt.strict_opt_int64(1);
    if (hour && *hour >= 0 && *hour < 24) d.hourly[static_cast<size_t>(*hour)] += count;
    d.weekday[civil::weekday_from_days(civil::days_from_civil(*date))] += count;
    d.monthly[date->month - 1] += count;
    // ORDER BY d keeps a date's hourly rows together, so they merge into one daily entry: rows (D,
    // 9, 3) and (D, 14, 2) give (D, 5).
    if (!d.daily.empty() && d.daily.back().first == *date) {
      d.daily.back().second += count;
    } else {
      d.daily.emplace_back(*date, count);
    }
  }
}

PromptOwners count_prompt_owners(sql::Connection& conn, const civil::Date& today) {
  auto& stmt = conn.cached(
      "SELECT s.agent_id, s.project_path, COALESCE(s.model,''),\n"
      "                    CASE WHEN m.ts > 0 THEN date(m.ts/1000,'unixepoch','localtime') END d,\n"
      "                    COUNT(*)\n"
      "             " + kPromptSource + "\n"
      "             GROUP BY 1, 2, 3, 4");
  sql::ResetGuard guard(stmt);
  const int64_t today_days = civil::days_from_civil(today);
  PromptOwners owners;
  while (stmt.step()) {
    const auto agent = stmt.strict_text(0);
    const auto model = stmt.strict_text(2);
    const int64_t count = stmt.strict_int64(4);
    owners.by_agent[agent] += count;
    owners.by_project[stmt.strict_text(1)] += count;
    // A NULL model is read as '' and left out of by_model; the empty project path stays in
    // by_project but its ranking query excludes it.
    if (!model.empty()) owners.by_model[model] += count;
    const auto date = dated(stmt.strict_opt_text(3), today_days);
    if (!date) continue;
    // Only dates within the last 53 weeks get a trend slot.
    if (const auto week = trend_week_index(today, *date)) {
      auto [it, inserted] = owners.trend.try_emplace(agent);
      if (inserted) it->second.fill(0);
      it->second[*week] += count;
    }
  }
  return owners;
}

std::vector<TrendSeries> trend_series(const PromptOwners& owners) {
  std::vector<std::pair<int64_t, TrendSeries>> sums;
  for (const auto& [agent, weekly] : owners.trend) {
    sums.push_back({std::accumulate(weekly.begin(), weekly.end(), int64_t{0}), TrendSeries{agent, weekly}});
  }
  // Agents ordered by prompts over all 53 weeks, most first, ties by name.
  std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.name < b.second.name;
  });
  std::vector<TrendSeries> out;
  for (auto& entry : sums) out.push_back(std::move(entry.second));
  return out;
}

// Groups by key_column but shows name_column, so projects are told apart by path even when names
// repeat; prompt counts are looked up by the key, defaulting to 0, and extra narrows the WHERE
// after archived = 0.
std::vector<UsageTally> ranking(sql::Connection& conn, std::string_view name_column, std::string_view key_column,
                                std::string_view extra, const std::map<std::string, int64_t>& prompts) {
  auto& stmt = conn.cached(fmt::format(
      "SELECT {0}, {1}, COUNT(*), {3}\n"
      "                 FROM sessions s WHERE s.archived = 0{2}\n"
      "                 GROUP BY {1} ORDER BY COUNT(*) DESC, {0}",
      name_column, key_column, extra, token_sum("s.tokens_used")));
  sql::ResetGuard guard(stmt);
  std::vector<UsageTally> out;
  while (stmt.step()) {
    const auto found = prompts.find(stmt.strict_text(1));
    out.push_back({stmt.strict_text(0), stmt.strict_int64(2), found == prompts.end() ? 0 : found->second,
                   stmt.strict_int64(3)});
  }
  return out;
}

void count_daily_sessions(sql::Connection& conn, int64_t today_days, InsightsData& d) {
  // Sessions by local creation date; created_at of 0 or below and future dates are left out.
  auto& stmt = conn.cached(
      "SELECT date(created_at/1000,'unixepoch','localtime'), COUNT(*)\n"
      "             FROM sessions WHERE archived = 0 AND created_at > 0\n"
      "             GROUP BY 1 ORDER BY 1");
  sql::ResetGuard guard(stmt);
  while (stmt.step()) {
    if (const auto date = dated(stmt.strict_opt_text(0), today_days)) {
      d.daily_sessions.emplace_back(*date, stmt.strict_int64(1));
    }
  }
}

}  // namespace

// Expects daily ascending with one entry per date, as count_prompt_times builds it. E.g. days 10,
// 11, 12, 15, 16 give runs 1, 2, 3, 1, 2 and longest 3; with today 17 the last day is yesterday,
// so current is 2, while today 18 gives 0.
std::pair<int64_t, int64_t> compute_streaks(const std::vector<std::pair<civil::Date, int64_t>>& daily,
                                            const civil::Date& today) {
  if (daily.empty()) return {0, 0};
  int64_t run = 0, longest = 0, previous = 0;
  for (const auto& [date, count] : daily) {
    const int64_t days = civil::days_from_civil(date);
    run = (run > 0 && days - previous == 1) ? run + 1 : 1;
    longest = std::max(longest, run);
    previous = days;
  }
  const int64_t since_last = civil::days_from_civil(today) - previous;
  // since_last 0 or 1 means the run reaches today or yesterday; anything else, a negative value
  // included, ends the current streak.
  return {since_last >= 0 && since_last < 2 ? run : 0, longest};
}

// A date in today's week gives index 52, one 52 weeks back gives 0, and 53 or more weeks back, or
// a later week, gives nullopt.
std::optional<size_t> trend_week_index(const civil::Date& today, const civil::Date& date) {
  // Whole civil days, so a week across a daylight-saving change is still seven days.
  auto monday = [](const civil::Date& d) {
    const int64_t days = civil::days_from_civil(d);
    return days - civil::weekday_from_days(days);
  };
  // Both days are moved back to their week's start, so the difference is an exact multiple of 7.
  const int64_t weeks = (monday(today) - monday(date)) / 7;
  if (weeks < 0 || weeks >= static_cast<int64_t>(kTrendWeeks)) return std::nullopt;
  return kTrendWeeks - 1 - static_cast<size_t>(weeks);
}

InsightsData Store::insights(const civil::Date& today) {
  // A fresh connection for each call, read-only when the store is.
  sql::Connection conn = read_only_ ? open_conn_ro(path_) : open_conn(path_);
  const int64_t today_days = civil::days_from_civil(today);
  InsightsData d;
  d.as_of = today;
  // Order matters: count_prompt_times fills d.daily before compute_streaks reads it, and prompt
  // owners are counted before the rankings that look them up.
  count_totals(conn, d);
  count_prompt_times(conn, today_days, d);
  const PromptOwners owners = count_prompt_owners(conn, today);
  d.trend_agents = trend_series(owners);
  d.agents = ranking(conn, "s.agent_id", "s.agent_id", "", owners.by_agent);
  // Projects without a path and sessions without a model are left out of these rankings.
  d.projects = ranking(conn, "s.project_name", "s.project_path", " AND s.project_path != ''", owners.by_project);
  d.models = ranking(conn, "s.model", "s.model", " AND s.model IS NOT NULL AND s.model != ''", owners.by_model);
  count_daily_sessions(conn, today_days, d);
  std::tie(d.current_streak, d.longest_streak) = compute_streaks(d.daily, today);
  return d;
}

}  // namespace lirn
