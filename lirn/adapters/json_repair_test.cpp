/*
 * Each test reads JSON texts through `parse_json_line` and compares the result with what nlohmann
 * reads from a hand-repaired text, or with a built `Json`, and checks which strings were noted as
 * rewritten in a `MendedStrings`. `read_mended` wraps the reader with a fresh `MendedStrings`, so
 * each case starts with no notes. The case tables carry a `what` label that is streamed into every
 * failure message, so the failing case is named.
 */
#include "lirn/adapters/json_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/pruned_json.hpp"

namespace lirn {
namespace {

// The UTF-8 bytes the mend writes once for each lone surrogate escape and for each ill-formed byte
// sequence; expected texts are built by concatenating it.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What the reader makes of `text`, with whether the mend rewrote a string of it.
struct Mended {
  std::optional<Json> value;
  bool strings_rewritten;
};
// `strings_rewritten` is true only when `DomBuilder::take` added at least one string, so a text
// whose only mend is a number read as null gives false.
Mended read_mended(std::string_view text) {
  MendedStrings mended;
  auto value = parse_json_line(text, &mended);
  return {std::move(value), !mended.empty()};
}

TEST(JsonRepair, RewritesOnlyLoneSurrogatesAndNumbersPastADouble) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> repaired;  // what the mend makes it read as; none: nothing to rewrite
  };
  // Four hundred digits are far past the largest double, which has 309 digits before its point, so
  // both numbers are expected to read as null.
  const std::string digits400(400, '7');
  const Case cases[] = {
      {"lone high at the end", R"({"t":"cut \ud83d"})", R"({"t":"cut \uFFFD"})"},
      {"lone low", R"({"t":"a\udc00b"})", R"({"t":"a\uFFFDb"})"},
      {"a pair", R"({"t":"\ud83d\ude00 \uD83D\uDE00"})", std::nullopt},
      {"high then a non-surrogate", R"({"t":"\ud83d\u0041"})", R"({"t":"\uFFFD\u0041"})"},
      {"high then a pair", R"({"t":"\ud83d\ud83d\ude00"})", R"({"t":"\uFFFD\ud83d\ude00"})"},
      {"low then high", R"({"t":"\udc00\ud83d"})", R"({"t":"\uFFFD\uFFFD"})"},
      {"high then a plain character", R"({"t":"\ud83dx"})", R"({"t":"\uFFFDx"})"},
      {"in a key", R"({"\udfff":1})", R"({"\uFFFD":1})"},
      {"an escaped backslash before u", R"({"t":"\\ud83d"})", std::nullopt},
      {"an escaped backslash, then an escape", R"({"t":"\\\ud83d"})", R"({"t":"\\\uFFFD"})"},
      {"after an escaped quote", R"({"t":"\"\ud83d"})", R"({"t":"\"\uFFFD"})"},
      {"too large", R"({"n":1e400})", R"({"n":null})"},
      {"too large, negative", R"([-1e400,1E+400,2.5e308])", R"([null,null,null])"},
      {"too small reads as zero already", R"([1e-400,-1e-400,0e999999])", std::nullopt},
      {"a small fraction times a big power", R"([0.001e312,0.001e300])", R"([null,0.001e300])"},
      {"the largest double", R"([1.7976931348623157e308])", std::nullopt},
      {"an integer of 400 digits", "{\"n\":" + digits400 + ",\"m\":-" + digits400 + "}",
       R"({"n":null,"m":null})"},
      {"an integer past 64 bits that a double holds", R"({"n":123456789012345678901234567890})", std::nullopt},
      {"numbers inside strings", R"({"1e400":"1e400 \\ud83d"})", std::nullopt},
      {"a huge exponent", R"([1e99999999999999999999999])", R"([null])"},
  };
  // "numbers inside strings" holds because `refill` hands a quote to `literal_step`, which skips
  // the whole literal, so `value_step` never sees the 1e400 inside it.
  for (const auto& c : cases) {
    const Mended got = read_mended(c.text);
    // With no repaired text, the original must parse in nlohmann unaided and read the same, which
    // shows the mend left it byte for byte.
    EXPECT_EQ(got.value, Json::parse(c.repaired.value_or(c.text))) << c.what;
    EXPECT_EQ(got.strings_rewritten, c.repaired && c.repaired->find("\\uFFFD") != std::string::npos) << c.what;
  }
}

// Inside a string, each maximal ill-formed subsequence is one U+FFFD (a lead byte and
// the continuation bytes it allows, as far as they go); a valid sequence is kept.
TEST(JsonRepair, RewritesBytesThatAreNotUtf8InsideStringsOnly) {
  struct Case {
    const char* what;
    std::string bytes;  // written between "a" and "b" of a string
    std::optional<std::string> repaired;  // what they read as; none: as written
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"two bytes never in UTF-8", "\xFF\xFE", r + r},
      {"a lone continuation byte", "\x80", r},
      {"two continuation bytes", "\x80\xBF", r + r},
      {"cut after the lead byte", "\xC3", r},
      {"a three-byte sequence cut short", "\xE2\x82", r},
      {"a four-byte sequence cut short", "\xF0\x9F\x98", r},
      {"cut short, then a valid character", "\xE2\xC3\xA9", r + "\xC3\xA9"},
      {"cut short, then ASCII", "\xF0\x9F x", r + " x"},
      {"an overlong slash", "\xC0\xAF", r + r},
      {"an overlong of two bytes", "\xC1\xBF", r + r},
      {"an overlong of three bytes", "\xE0\x80\xAF", r + r + r},
      {"an overlong of four bytes", "\xF0\x80\x80\xAF", r + r + r + r},
      {"a high surrogate encoded in UTF-8", "\xED\xA0\x80", r + r + r},
      {"a low surrogate encoded in UTF-8", "\xED\xBF\xBF", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"a lead byte past F4", "\xF5\x80\x80\x80", r + r + r + r},
      {"bytes F8 to FF", "\xF8\xFC\xFE", r + r + r},
      {"valid characters at every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xA7\xF4\x8F\xBF\xBF", std::nullopt},
      {"the edges of the surrogate gap", "\xED\x9F\xBF\xEE\x80\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    // The bytes sit between plain "a" and "b", so each case also checks that a rewrite takes none
    // of its neighbours. For example, in "\xE2\xC3\xA9" the E2 lead byte is followed by C3, which
    // is not a continuation byte, so only E2 becomes U+FFFD and the valid é is kept.
    const Mended got = read_mended("{\"t\":\"a" + c.bytes + "b\"}");
    EXPECT_EQ(got.value, Json({{"t", "a" + c.repaired.value_or(c.bytes) + "b"}})) << c.what;
    EXPECT_EQ(got.strings_rewritten, c.repaired.has_value()) << c.what;
  }

  // Where the bytes stand decides: in a key, beside escapes, at the end of a text.
  const struct {
    const char* what;
    std::string text;
    std::optional<Json> value;  // none: refused
  } places[] = {
      {"in a key", "{\"k\xFF\":1}", Json{{"k" + r, 1}}},
      {"after an escaped quote", "[\"\\\"\xFF\"]", Json::array({"\"" + r})},
      {"after an escaped backslash", "[\"\\\\\xFF\"]", Json::array({"\\" + r})},
      {"beside a lone surrogate escape", "[\"\xFF\\ud83d\"]", Json::array({r + r})},
      {"beside every other escape", "[\"\xFF\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u0000\"]",
       Json::array({r + "\"\\/\b\f\n\r\t\xC3\xA9" + std::string(1, '\0')})},
      {"cut off at the end of a string left open", "[\"a\xE2\x82", std::nullopt},
      {"beside a control character", "[\"a\xFF\tb\"]", std::nullopt},
      {"beside an escape JSON lacks", "[\"a\xFF\\xb\"]", std::nullopt},
      {"outside strings", "[1,\xFF]", std::nullopt},
      {"at the end of the text, after a string", "[\"a\"]\xE2\x82", std::nullopt},
      {"between members", "{\"a\":1,\xC3\xA9\"b\":2}", std::nullopt},
  };
  for (const auto& c : places) EXPECT_EQ(read_mended(c.text).value, c.value) << c.what;
}

// The reader of every agent's JSON keeps what the repair mends and still refuses the
// rest.
TEST(JsonRepair, ParseJsonLineReadsMendedTextsAndStillRefusesInvalidOnes) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<Json> value;
  };
  // One level past `kMaxJsonDepth`: `DomBuilder::open` refuses the nesting even though the 1e400
  // inside it would be mended.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + "1e400" + std::string(kMaxJsonDepth + 1, ']');
  const Case cases[] = {
      {"lone high", R"({"t":"cut \ud83d"})", Json{{"t", "cut " + kReplacement}}},
      {"lone low", R"({"t":"a\udc00b"})", Json{{"t", "a" + kReplacement + "b"}}},
      {"pair split across escapes", R"({"t":"\ud83d\ude00"})", Json{{"t", "\xF0\x9F\x98\x80"}}},
      {"high then a non-low escape", R"({"t":"\ud83d\u0041"})", Json{{"t", kReplacement + "A"}}},
      {"not an escape", R"({"t":"\\ud83d"})", Json{{"t", "\\ud83d"}}},
      {"too large", R"({"n":1e400,"m":-1e400,"k":1})", Json{{"n", nullptr}, {"m", nullptr}, {"k", 1}}},
      {"both at once", R"({"t":"\udc00","n":1e400})", Json{{"t", kReplacement}, {"n", nullptr}}},
      {"bytes that are not UTF-8 in a string", "{\"t\":\"caf\xE9 \\ud83d\"}",
       Json{{"t", "caf" + kReplacement + " " + kReplacement}}},
      {"bytes that are not UTF-8 in a key", "{\"\xFF\xFE\":\"ok\"}", Json{{kReplacement + kReplacement, "ok"}}},
      {"bytes that are not UTF-8 outside strings", "{\"t\":\"a\"}\xFF", std::nullopt},
      {"a string cut off in a sequence, at the end", "{\"t\":\"a\xE2\x82", std::nullopt},
      {"too deep still refused", deep, std::nullopt},
      {"invalid for another reason", R"({"t":"\ud83d",})", std::nullopt},
      {"a leading zero stays invalid", R"([01e400])", std::nullopt},
  };
  // "a leading zero stays invalid" must come back refused: the mend must not turn that token into
  // a null that nlohmann would then accept.
  for (const auto& c : cases) EXPECT_EQ(parse_json_line(c.text), c.value) << c.what;
}

// The reader notes which strings the mend rewrote, member names and values alike, and
// none it read as written: a value is never taken for rewritten for sharing its record.
TEST(JsonRepair, ParseJsonLineNotesTheStringsItRewrote) {
  const std::string r = kReplacement;
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> rewritten;
    std::vector<std::string> kept;
  };
  // In "U+FFFD written as such", the "\xFF" of `b` is mended to the same text as `a` holds as
  // written. Since `MendedStrings` keeps only fingerprints, `a`'s value counts as rewritten too,
  // so nothing is listed as kept.
  const Case cases[] = {
      {"read as written", R"({"id":"s-1","cwd":"/home/dev/app"})", {}, {"s-1", "/home/dev/app", "id"}},
      {"a value and a name", "{\"id\":\"s-1\xFF\",\"cw\xFE\":\"/home/dev/app\",\"n\":1e400}",
       {"s-1" + r, "cw" + r}, {"/home/dev/app", "s-1", "id", "n"}},
      {"in an array, beside one as written", R"({"a":["\ud83d x","x",{"k":"v\udc00"}]})", {r + " x", "v" + r},
       {"x", "a", "k"}},
      {"U+FFFD written as such is read as written", "{\"a\":\"" + r + "\",\"b\":\"\xFF\"}", {r}, {}},
      {"only a number mended", R"({"id":"s-1","n":1e400})", {}, {"s-1", "id", "n"}},
  };
  // A default `JsonPrune`, so the pruned parser reads the same members as the full reader and
  // their notes can be compared.
  static const JsonPrune kNothing{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MendedStrings mended, pruned;
    ASSERT_TRUE(parse_json_line(c.text, &mended));
    PrunedJsonParser parser(kNothing);
    ASSERT_TRUE(parser.parse(c.text, &pruned));
    // Both readers must note the same strings, member names included, and must leave out every
    // string read as written.
    for (const MendedStrings* noted : {&mended, &pruned}) {
      for (const auto& s : c.rewritten) EXPECT_TRUE(noted->contains(s)) << s;
      for (const auto& s : c.kept) EXPECT_FALSE(noted->contains(s)) << s;
      // `empty()` depends on `count_` alone, so "only a number mended" must leave it true.
      EXPECT_EQ(noted->empty(), c.rewritten.empty());
    }
  }
}

// A line can hold millions of rewritten strings: every one noted stays found as the
// notes grow, and no string read as written is taken for one.
TEST(JsonRepair, ManyRewrittenStringsAreEachNoted) {
  // Each element "i\xFF" reads as i followed by U+FFFD, giving 20000 distinct notes. The slot
  // table grows from 64 by doubling whenever `(count_ + 1) * 2` passes its size (64 becomes 128 at
  // the 33rd add), and ends at 65536 slots, so each fingerprint is moved by `put` several times.
  std::string line = "[";
  for (int i = 0; i < 20000; ++i) line += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\xFF\"";
  line += "]";
  MendedStrings mended;
  ASSERT_TRUE(parse_json_line(line, &mended));
  const std::string r = kReplacement;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(mended.contains(std::to_string(i) + r)) << i;
    // The bare number is a different text with a different length, so it must not match the
    // fingerprint of the rewritten string noted for it.
    ASSERT_FALSE(mended.contains(std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace lirn
