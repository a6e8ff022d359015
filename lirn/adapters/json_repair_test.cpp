#include "lirn/adapters/json_repair.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lirn/adapters/jsonl.hpp"

namespace lirn {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(JsonRepair, RewritesOnlyLoneSurrogatesAndNumbersPastADouble) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> repaired;  // none: nothing to rewrite
  };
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
  for (const auto& c : cases) EXPECT_EQ(repair_json_text(c.text), c.repaired) << c.what;
}

// The reader of every agent's JSON keeps what the repair mends and still refuses the
// rest.
TEST(JsonRepair, ParseJsonLineReadsMendedTextsAndStillRefusesInvalidOnes) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<Json> value;
  };
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + "1e400" + std::string(kMaxJsonDepth + 1, ']');
  const Case cases[] = {
      {"lone high", R"({"t":"cut \ud83d"})", Json{{"t", "cut " + kReplacement}}},
      {"lone low", R"({"t":"a\udc00b"})", Json{{"t", "a" + kReplacement + "b"}}},
      {"pair split across escapes", R"({"t":"\ud83d\ude00"})", Json{{"t", "\xF0\x9F\x98\x80"}}},
      {"high then a non-low escape", R"({"t":"\ud83d\u0041"})", Json{{"t", kReplacement + "A"}}},
      {"not an escape", R"({"t":"\\ud83d"})", Json{{"t", "\\ud83d"}}},
      {"too large", R"({"n":1e400,"m":-1e400,"k":1})", Json{{"n", nullptr}, {"m", nullptr}, {"k", 1}}},
      {"both at once", R"({"t":"\udc00","n":1e400})", Json{{"t", kReplacement}, {"n", nullptr}}},
      {"invalid UTF-8 still refused", "{\"t\":\"caf\xE9 \\ud83d\"}", std::nullopt},
      {"too deep still refused", deep, std::nullopt},
      {"invalid for another reason", R"({"t":"\ud83d",})", std::nullopt},
      {"a leading zero stays invalid", R"([01e400])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_line(c.text), c.value) << c.what;
}

}  // namespace
}  // namespace lirn
