/*
 * Runs percent_decode over a table of inputs: hex pairs in either case decode, a "%" without two
 * hex digits after it stays as it is, and a byte that is not valid UTF-8 becomes U+FFFD.
 */
#include "lirn/util/percent.hpp"

#include <gtest/gtest.h>

namespace lirn {
namespace {

TEST(PercentDecode, DecodesPairsOfHexDigitsOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"%2Fhome%2fdev", "/home/dev"},
      {"my%20proj", "my proj"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4", "%zz%4"},
      {"%%41", "%A"},
      {"%e2%82%ac", "\u20ac"},
      {"%FF", "\uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lirn
