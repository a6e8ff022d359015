/*
 * Checks parse_ms against a table: accepted date-times paired with their millisecond values, and
 * rejected texts that each break one rule, such as a missing part, an offset without a colon,
 * trailing text, an impossible date or an out-of-range field.
 */
#include "lirn/util/rfc3339.hpp"

#include <gtest/gtest.h>

namespace lirn::rfc3339 {
namespace {

TEST(Rfc3339, ReadsCompleteDateTimes) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  // Among the values, a time before the epoch stays negative (one second before, plus 500 ms,
  // gives -500), and a leap second equals the following midnight.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T10:00:00Z", 1714557600000},
      {"2024-05-01T10:00:00.5Z", 1714557600500},
      {"2024-05-01T12:00:00.123456+02:00", 1714557600123},
      {"2024-05-01T05:30:00.999999999-04:30", 1714557600999},
      {"2024-05-01t10:00:00z", 1714557600000},
      {"2024-05-01 10:00:00Z", 1714557600000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1969-12-31T23:59:59.500Z", -500},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00+0200", std::nullopt},
      {"2024-05-01T10:00:00Z ", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00+24:00", std::nullopt},
      {"24-05-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace lirn::rfc3339
