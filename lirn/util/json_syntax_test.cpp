/*
 * Checks json_fault against fixed expectations and against Json::accept, so that the quick check
 * and the parser agree on every text. Each case gives a text, the offset of its first fault (none
 * when the text is JSON) and the fault's phrase. check compares presence, offset and phrase with
 * json_fault, and asks the parser only whether it accepts. Three groups cover texts that are JSON,
 * faults with where they stand, and megabyte tokens and deep nesting.
 */
#include "lirn/util/json_syntax.hpp"

#include <gtest/gtest.h>

#include "lirn/util/json.hpp"

namespace lirn {
namespace {

// One text and what json_fault must say of it; `kind` is read only when `offset` is set and is
// left empty otherwise.
struct Case {
  const char* name;
  std::string text;
  std::optional<size_t> offset;  // none: the text is JSON
  std::string_view kind = {};
};

// Every case is checked against the parser too: the check must accept exactly what it
// accepts, or a request would be refused that the parser reads, or reach the parser's
// costly report.
void check(const Case& c) {
  const auto fault = json_fault(c.text);
  // Presence is compared first, so a disagreement fails here before the later lines would
  // dereference an empty optional.
  EXPECT_EQ(fault.has_value(), c.offset.has_value()) << c.name;
  EXPECT_EQ(Json::accept(c.text), !c.offset.has_value()) << c.name << ": the parser disagrees";
  // The offset and phrase are compared only when a fault is both found and expected; a JSON text
  // has nothing more to check.
  if (!fault || !c.offset) return;
  EXPECT_EQ(fault->offset, *c.offset) << c.name;
  EXPECT_EQ(fault->kind, c.kind) << c.name;
}

// Numbers past 64 bits, up to the largest double, still count as JSON because they read as a
// double; numbers too small for a double read as zero and pass too.
TEST(JsonFault, AcceptsWhatTheParserAccepts) {
  const Case cases[] = {
      {"object", R"({"id":1,"method":"ping","params":{"a":[true,false,null]}})", {}},
      {"white space round and inside", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", {}},
      {"top-level scalars", "5", {}},
      {"a string alone", R"("x")", {}},
      {"empty containers", R"([{},[],""])", {}},
      {"byte-order mark", "\xEF\xBB\xBF[1]", {}},
      {"numbers", "[0,-0,1.5,-2e10,3E+2,4e-2,0.0001,12345678901234567890123]", {}},
      {"beyond 64 bits is a double", "[18446744073709551616,-9223372036854775809]", {}},
      {"largest double", "1.7976931348623157e308", {}},
      {"too small for a double reads as zero", "[1e-400,4e-320,-1e-99999999999999999999]", {}},
      {"zero with a huge exponent", "[0e999999,0.000e400]", {}},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000"])", {}},
      {"multi-byte UTF-8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"]", {}},
  };
  for (const Case& c : cases) check(c);
}

// Offsets are bytes from the start. In "[1,2" the fault is at 4, the text's length, because the
// text ends where a value is due. In `{"id":1} {"id":2}` the first value takes 8 bytes and a space
// follows, so the second value starts the fault at 9. A range fault points at the number's first
// byte, so `{"id":1,"params":` puts 88e8444 at 17. A syntax fault inside a number points where it
// goes wrong: "1." at 2. A NUL byte counts as the end of the text, so junk after it is never read.
TEST(JsonFault, NamesTheFaultAndWhereItIs) {
  const Case cases[] = {
      {"empty text", "", 0, "unexpected end of text"},
      {"white space only", "  \n", 3, "unexpected end of text"},
      {"unclosed array", "[1,2", 4, "unexpected end of text"},
      {"unclosed object", R"({"a":1)", 6, "unexpected end of text"},
      {"not JSON", "hello", 0, "expected a value"},
      {"a word that starts like a literal", "nope", 0, "invalid literal"},
      {"a literal cut short", "tru", 0, "invalid literal"},
      {"a half byte-order mark", "\xEF\xBB[1]", 0, "expected a value"},
      {"two values", R"({"id":1} {"id":2})", 9, "text after the value"},
      {"a literal run on", "truex", 4, "text after the value"},
      {"trailing comma in an array", "[1,]", 3, "expected a value"},
      {"trailing comma in an object", R"({"a":1,})", 7, "expected a member name"},
      {"member name not a string", "{1:2}", 1, "expected a member name"},
      {"missing colon", R"({"a" 1})", 5, "expected ':'"},
      {"missing comma in an array", "[1 2]", 3, "expected ',' or ']'"},
      {"missing comma in an object", R"({"a":1 "b":2})", 7, "expected ',' or '}'"},
      {"mismatched closer", "[1}", 2, "expected ',' or ']'"},
      {"leading zero", "01", 1, "text after the value"},
      {"lone minus", "-", 1, "invalid number"},
      {"point without digits", "1.", 2, "invalid number"},
      {"exponent without digits", "1e+", 3, "invalid number"},
      {"plus sign", "+1", 0, "expected a value"},
      {"number beyond a double", R"({"id":1,"params":88e8444})", 17, "number out of range"},
      {"negative number beyond a double", "[-1e309]", 1, "number out of range"},
      {"just past the largest double", "1.7976931348623159e308", 0, "number out of range"},
      {"400 digits", std::string(400, '9'), 0, "number out of range"},
      {"small mantissa, huge exponent", "0.0001e99999999999999999999", 0, "number out of range"},
      {"unterminated string", R"(["abc)", 5, "unterminated string"},
      {"backslash at the end", R"(["\)", 2, "invalid escape in string"},
      {"unknown escape", R"(["\x"])", 2, "invalid escape in string"},
      {"short unicode escape", R"(["\u12"])", 2, "invalid escape in string"},
      {"lone low surrogate", R"(["\uDC00"])", 2, "unpaired surrogate in string"},
      {"high surrogate alone", R"(["\uD800x"])", 2, "unpaired surrogate in string"},
      {"high surrogate before a high one", R"(["\uD800\uD800"])", 2, "unpaired surrogate in string"},
      {"control character", "[\"a\x01\"]", 3, "control character in string"},
      {"line feed in a string", "\"a\nb\"", 2, "control character in string"},
      {"invalid UTF-8", "[\"a\xFF\"]", 3, "invalid UTF-8 in string"},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", 2, "invalid UTF-8 in string"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", 2, "invalid UTF-8 in string"},
      {"cut-off UTF-8", "[\"\xE2\x82\"]", 2, "invalid UTF-8 in string"},
      {"NUL where a value is due", std::string("[1,\0]", 5), 3, "unexpected end of text"},
      {"NUL after the value ends the text", std::string("{\"id\":1}\0\0junk", 14), {}},
      {"NUL after white space", std::string("[1] \0[", 6), {}},
      {"NUL before any value", std::string("\0[1]", 4), 0, "unexpected end of text"},
  };
  for (const Case& c : cases) check(c);
}

// Faults inside tokens of megabytes: found in one pass, never deeper than a bit per level.
TEST(JsonFault, HugeTokensAndNesting) {
  // Sizes make the faults land at known places. `digits` is size - 2, so "[" plus digits plus "]"
  // is exactly 2 MiB. A quote plus `text` is size - 1 bytes, so the unterminated string is
  // reported at its end, size - 1, and an appended control character sits at that same offset. In
  // `{"id":1 "` the quote at 8 is where ',' or '}' is due. The unclosed run of '{' faults at 1,
  // the second brace, where a member name belongs.
  const size_t size = 2 * 1024 * 1024;
  const std::string digits(size - 2, '7');
  const std::string text(size - 2, 't');
  const Case cases[] = {
      {"a 2 MiB number", digits, 0, "number out of range"},
      {"digits inside a batch", "[" + digits + "]", 1, "number out of range"},
      {"a 2 MiB fraction is fine", "0." + digits, {}},
      {"an unterminated 2 MiB string", "\"" + text, size - 1, "unterminated string"},
      {"a 2 MiB string ending in a control character", "\"" + text + "\x1F", size - 1, "control character in string"},
      {"a 2 MiB string where a name belongs", R"({"id":1 ")" + text + "\"}", 8, "expected ',' or '}'"},
      {"a million levels", std::string(size / 2, '[') + std::string(size / 2, ']'), {}},
      {"a million levels unclosed", std::string(size / 2, '{'), 1, "expected a member name"},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace lirn
