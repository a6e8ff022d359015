/*
 * Checks base64 against fixed encodings in both directions, against texts that decode must refuse,
 * and by round trips over every byte value.
 */
#include "lirn/util/base64.hpp"

#include <gtest/gtest.h>

namespace lirn::base64 {
namespace {

TEST(Base64, EncodesBothAlphabetsWithAndWithoutFill) {
  struct Case {
    std::string bytes;
    Alphabet alphabet;
    Padding padding;
    std::string text;
  };
  // Each case is checked both ways. The bytes 0xFB 0xFF 0xBF split into indexes 62, 63, 62, 63,
  // the only two indexes where the alphabets differ.
  const Case cases[] = {
      {"", Alphabet::Standard, Padding::Required, ""},
      {"f", Alphabet::Standard, Padding::Required, "Zg=="},
      {"fo", Alphabet::Standard, Padding::Required, "Zm8="},
      {"foo", Alphabet::Standard, Padding::Required, "Zm9v"},
      {"foob", Alphabet::Standard, Padding::None, "Zm9vYg"},
      {"\xFB\xFF\xBF", Alphabet::Standard, Padding::Required, "+/+/"},
      {"\xFB\xFF\xBF", Alphabet::UrlSafe, Padding::None, "-_-_"},
      {"\xFB\xFF", Alphabet::UrlSafe, Padding::Required, "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes, c.alphabet, c.padding), c.text) << c.text;
    EXPECT_EQ(decode(c.text, c.alphabet, c.padding), c.bytes) << c.text;
  }
}

TEST(Base64, DecodeRejectsWhatNoEncoderWrites) {
  struct Case {
    std::string text;
    Alphabet alphabet;
    Padding padding;
  };
  // Each text differs from a valid one in a single way: fill, trailing bits, length, white space
  // or alphabet.
  const Case cases[] = {
      {"Zg", Alphabet::Standard, Padding::Required},      // fill missing
      {"Zg=", Alphabet::Standard, Padding::Required},     // fill short
      {"Zg==", Alphabet::Standard, Padding::None},        // fill where none is allowed
      {"Z===", Alphabet::Standard, Padding::Required},    // too much fill
      {"Zh==", Alphabet::Standard, Padding::Required},    // stray low bits
      {"Zm9=", Alphabet::Standard, Padding::Required},    // stray low bits
      {"Zm9vY", Alphabet::Standard, Padding::None},       // one dangling character
      {"Zm9 v", Alphabet::Standard, Padding::None},       // white space
      {"-_-_", Alphabet::Standard, Padding::Required},    // other alphabet
      {"+/+/", Alphabet::UrlSafe, Padding::Required},
      {"Zg==Zg==", Alphabet::Standard, Padding::Required},  // fill in the middle
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, c.alphabet, c.padding), std::nullopt) << c.text;
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (const auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
    for (const auto padding : {Padding::Required, Padding::None}) {
      // Lengths 250 to 256 leave remainders 1, 2 and 0 after division by three, so every tail path
      // runs. The full 256 bytes cover each byte value in every alphabet and fill mode.
      for (size_t n = 250; n <= 256; ++n) {
        const auto part = bytes.substr(0, n);
        EXPECT_EQ(decode(encode(part, alphabet, padding), alphabet, padding), part);
      }
    }
  }
}

}  // namespace
}  // namespace lirn::base64
