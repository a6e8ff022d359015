/*
 * Table-driven tests of the token-count helpers: saturating_add at both 64-bit bounds,
 * count_member accepting only non-negative JSON integers that fit int64_t, usage_sum dropping each
 * non-count member on its own, and count_sum over the counts present.
 */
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
  // {kMax, kMin, -1} shows that opposite-signed extremes add exactly rather than clamping, since
  // their sum cannot overflow.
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
  // uint64_t max is a non-negative integer too wide for int64_t, so it is refused, while kMax is
  // the largest count accepted; the string "7" and null are refused because only JSON integers
  // count.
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
  // A missing key and a non-object both give none instead of throwing.
  EXPECT_EQ(count_member(Json::object(), "n"), std::nullopt);
  EXPECT_EQ(count_member(Json::array({1}), "n"), std::nullopt);
}

TEST(UsageSum, EachFigureThatIsNoCountIsAbsentAlone) {
  struct Case {
    const char* name;
    Json usage;
    std::optional<int64_t> sum;
  };
  // Each case sums only in, out and more, so "other" never counts; the fifth case gives none
  // because its only valid count sits under other.
  const Case cases[] = {
      {"parts add up", {{"in", 10}, {"out", 5}, {"other", 100}}, 15},
      {"missing members are absent", {{"in", 10}}, 10},
      {"a negative integer is absent, the rest counts", {{"in", -500}, {"out", 100}}, 100},
      {"a negative fraction is absent, the rest counts", {{"in", 7}, {"out", -1.5}}, 7},
      {"fractions, texts and values past 64 bits are absent",
       {{"in", 2.5}, {"out", "3"}, {"more", std::numeric_limits<uint64_t>::max()}, {"other", 4}},
       std::nullopt},
      {"only negative figures", {{"in", -1}, {"out", -2}}, std::nullopt},
      {"a zero is a count", {{"in", 0}, {"out", -2}}, 0},
      {"the sum saturates", {{"in", kMax}, {"out", kMax}}, kMax},
      {"not an object", Json::array({1, 2}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_sum(c.usage, {"in", "out", "more"}), c.sum) << c.name;
}

TEST(CountSum, AddsThePresentCounts) {
  EXPECT_EQ(count_sum({}), std::nullopt);
  EXPECT_EQ(count_sum({std::nullopt, std::nullopt}), std::nullopt);
  // The nullopt entry is skipped and the 0 still counts, so 4 + 0 + 3 gives 7.
  EXPECT_EQ(count_sum({std::nullopt, 4, 0, 3}), 7);
  EXPECT_EQ(count_sum({kMax, 1}), kMax);
}

}  // namespace
}  // namespace lirn
