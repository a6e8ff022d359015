#include "lirn/util/utf8.hpp"

#include <gtest/gtest.h>

#include "lirn/util/text.hpp"

namespace lirn {
namespace {

TEST(Utf8, ValidationAndLossyConversion) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x94\xA7", true, "\xF0\x9F\x94\xA7"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                      // truncated sequence
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::to_valid(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, CountingAndCuttingNeverSplitACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xA7";  // a é € 🔧
  EXPECT_EQ(utf8::count_chars(s), 4u);
  EXPECT_EQ(utf8::first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::first_chars(s, 10), s);
  EXPECT_EQ(utf8::floor_boundary(s, 2), 1u);   // inside é
  EXPECT_EQ(utf8::floor_boundary(s, 3), 3u);
  EXPECT_EQ(utf8::floor_boundary(s, 8), 6u);   // inside 🔧
  EXPECT_EQ(utf8::floor_boundary(s, 99), s.size());
  EXPECT_EQ(utf8::floor_boundary("\x80\x80", 1), 1u);  // stray continuation bytes stand alone
}

TEST(Text, WhiteSpaceIsUnicodeAware) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(text::trim(nbsp + " x y\t" + ideographic), "x y");
  const std::string input = "  fix\nthe\tbuild" + nbsp + "now ";
  const auto parts = text::split_white_space(input);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[3], "now");
  EXPECT_TRUE(text::split_white_space(" \n\t").empty());
  EXPECT_EQ(text::trim("\xFF "), "\xFF");  // invalid bytes are not white space
}

TEST(Text, LowercaseAndClasses) {
  EXPECT_EQ(text::to_lower("Claude \xC3\x89T\xC3\x89"), "claude \xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(text::is_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(text::is_alphanumeric(U'7'));
  EXPECT_FALSE(text::is_alphanumeric(U'-'));
  EXPECT_EQ(text::debug_quote("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
}

// A client's value in an error text: short ones whole, long ones cut on a character
// boundary and marked, so that no answer grows with the value.
TEST(Text, ExcerptCutsLongValuesOnACharacterBoundary) {
  const std::string a99(99, 'a'), a100(100, 'a');
  const std::string e_acute = "\xC3\xA9", wrench = "\xF0\x9F\x94\xA7";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"vim", "vim"},
      {a100, a100},
      {a100 + "b", a100 + "\u2026"},
      {std::string(98, 'a') + e_acute, std::string(98, 'a') + e_acute},  // 100 bytes, é last
      {a99 + e_acute, a99 + "\u2026"},                                    // é straddles byte 100
      {a100 + e_acute, a100 + "\u2026"},                                  // é starts at byte 100
      {std::string(98, 'a') + wrench, std::string(98, 'a') + "\u2026"},  // 🔧 straddles byte 100
      {std::string(50, 'x') + std::string(1 << 20, 'y'), std::string(50, 'x') + std::string(50, 'y') + "\u2026"},
      {a99 + "\x80\x80", a99 + "\x80\u2026"},  // stray continuation bytes stand alone
  };
  for (const auto& c : cases) EXPECT_EQ(text::excerpt(c.in), c.out) << c.in.substr(0, 120);
  EXPECT_EQ(text::excerpt("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\u2026");
}

// Protocol tokens change case in ASCII only: other letters and invalid bytes stay.
TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(text::ascii_lower("Content-LENGTH \xC3\x89\xFF"), "content-length \xC3\x89\xFF");
  EXPECT_EQ(text::ascii_upper("get \xC3\xA9@[`{"), "GET \xC3\xA9@[`{");
}

// One form for every control character, whatever its encoding: a C1 control and a
// stray byte of the same value look alike, and neither reaches a terminal. Text keeps
// its lines (a CR LF line end is a line feed); a value shown within a line keeps none.
TEST(Text, EscapeControlsKeepsTextLineFeedsAndTabs) {
  struct Case {
    std::string in, text, line;
  };
  const Case cases[] = {
      {"plain\ttext\nnext line — ✓ 日本", "plain\ttext\nnext line — ✓ 日本",
       "plain\\x09text\\x0anext line — ✓ 日本"},
      {"cr\rbell\x07nul" + std::string(1, '\0') + "del\x7f", "cr\\x0dbell\\x07nul\\x00del\\x7f",
       "cr\\x0dbell\\x07nul\\x00del\\x7f"},
      {"\x1b]0;pwned title\a\x1b[31mred alert\x1b[0m done",
       "\\x1b]0;pwned title\\x07\\x1b[31mred alert\\x1b[0m done",
       "\\x1b]0;pwned title\\x07\\x1b[31mred alert\\x1b[0m done"},
      {"csi \xC2\x9B" "31m nel \xC2\x85 \xC2\x80\xC2\x9F", "csi \\x9b31m nel \\x85 \\x80\\x9f",
       "csi \\x9b31m nel \\x85 \\x80\\x9f"},
      {"\xC2\xA0nbsp and \xC2\xA1 stay", "\xC2\xA0nbsp and \xC2\xA1 stay", "\xC2\xA0nbsp and \xC2\xA1 stay"},
      {"raw \x9b byte \xFF, cut \xE2\x82", "raw \\x9b byte \\xff, cut \\xe2\\x82",
       "raw \\x9b byte \\xff, cut \\xe2\\x82"},
      {"line one\r\nline two\r\n", "line one\nline two\n", "line one\\x0d\\x0aline two\\x0d\\x0a"},
      {"lone\rcr, two\r\r\nthen\n\r end\r", "lone\\x0dcr, two\\x0d\nthen\n\\x0d end\\x0d",
       "lone\\x0dcr, two\\x0d\\x0d\\x0athen\\x0a\\x0d end\\x0d"},
      {"/home/u/p\n- `codex:forged` · Codex", "/home/u/p\n- `codex:forged` · Codex",
       "/home/u/p\\x0a- `codex:forged` · Codex"},
      {"already \\x0a shown", "already \\x0a shown", "already \\x0a shown"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::escape_controls(c.in), c.text) << c.in;
    EXPECT_EQ(text::escape_line(c.in), c.line) << c.in;
  }
}

}  // namespace
}  // namespace lirn
