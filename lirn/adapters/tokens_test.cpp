#include "lirn/adapters/tokens.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lirn {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatingAdd, HoldsAtTheBounds) {
  struct Case {
    int64_t a, b, sum;
  };
  const Case cases[] = {
      {1, 2, 3}, {kMax, 1, kMax}, {kMax - 1, 1, kMax}, {kMin, -1, kMin}, {kMax, kMin, -1}, {-5, 3, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(CountMember, NonNegativeIntegersOnly) {
  struct Case {
    Json value;
    std::optional<int64_t> count;
  };
  const Case cases[] = {
      {7, 7},
      {0, 0},
      {-1, std::nullopt},
      {2.5, std::nullopt},
      {"7", std::nullopt},
      {nullptr, std::nullopt},
      {kMax, kMax},
      {std::numeric_limits<uint64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(count_member(Json{{"n", c.value}}, "n"), c.count) << c.value.dump();
  EXPECT_EQ(count_member(Json::object(), "n"), std::nullopt);
  EXPECT_EQ(count_member(Json::array({1}), "n"), std::nullopt);
}

TEST(UsageSum, ANegativeCountMakesTheUsageAbsent) {
  struct Case {
    const char* name;
    Json usage;
    std::optional<int64_t> sum;
  };
  const Case cases[] = {
      {"parts add up", {{"in", 10}, {"out", 5}, {"other", 100}}, 15},
      {"missing members count 0", {{"in", 10}}, 10},
      {"fractions, texts and values past 64 bits count 0",
       {{"in", 2.5}, {"out", "3"}, {"other", 4}, {"more", std::numeric_limits<uint64_t>::max()}},
       0},
      {"a negative integer", {{"in", -500}, {"out", 100}}, std::nullopt},
      {"a negative fraction", {{"in", 7}, {"out", -1.5}}, std::nullopt},
      {"the sum saturates", {{"in", kMax}, {"out", kMax}}, kMax},
      {"not an object", Json::array({1, 2}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_sum(c.usage, {"in", "out", "more"}), c.sum) << c.name;
}

}  // namespace
}  // namespace lirn
