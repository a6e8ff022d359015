#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/util/civil.hpp"

namespace lirn {

struct UsageTally {
  std::string name;
  int64_t sessions = 0;
  int64_t prompts = 0;
  int64_t tokens = 0;
  friend bool operator==(const UsageTally&, const UsageTally&) = default;
};

struct TrendSeries {
  std::string name;
  std::array<int64_t, 53> weekly{};  // index 52 is the week that contains today
  friend bool operator==(const TrendSeries&, const TrendSeries&) = default;
};

// Usage statistics; dates are local calendar dates.
struct InsightsData {
  civil::Date as_of{};
  int64_t sessions = 0;
  int64_t prompts = 0;
  int64_t tokens = 0;
  int64_t project_count = 0;
  int64_t first_time = 0;
  std::vector<std::pair<civil::Date, int64_t>> daily;
  std::vector<std::pair<civil::Date, int64_t>> daily_sessions;
  std::array<int64_t, 24> hourly{};
  std::array<int64_t, 7> weekday{};  // Monday first
  std::array<int64_t, 12> monthly{};
  int64_t current_streak = 0;
  int64_t longest_streak = 0;
  std::vector<UsageTally> agents;
  std::vector<UsageTally> projects;
  std::vector<UsageTally> models;
  std::vector<TrendSeries> trend_agents;
};

// (current streak, longest streak) of an ascending list of (date, count).
std::pair<int64_t, int64_t> compute_streaks(const std::vector<std::pair<civil::Date, int64_t>>& daily,
                                            const civil::Date& today);
// Index of `date`'s week in the 53-week series ending with today's week, or none.
std::optional<size_t> trend_week_index(const civil::Date& today, const civil::Date& date);

}  // namespace lirn
