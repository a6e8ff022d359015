/*
 * Checks the pruning parser against parse_json_line and JsonlReader. It runs edge-case texts with
 * nothing pruned and expects the same acceptance and the same value for each. It checks that a
 * prune removes exactly the named paths and nothing at the same names elsewhere. It reads one file
 * with and without a prune and expects the same records and the same skipped count.
 */
#include "lirn/adapters/pruned_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// Builds `depth` nested empty arrays, so depth 2 gives "[[]]". The depths 127, 128 and 129, bare
// and inside an object, probe the nesting limit that both parsers must agree on.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Whatever the reference parser accepts or refuses, the fast one does too, with the
// same value when nothing is pruned.
TEST(PrunedJson, AcceptsAndRefusesExactlyWhatTheReferenceParserDoes) {
  // Each text sits at an edge where the two parsers could part: repeated keys, integers past 64
  // bits, numbers out of double range, escapes, bytes that are not UTF-8, control characters,
  // trailing data, truncation, bad numbers, bare scalars, empty input and depth.
  const std::string texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"a":1,"a":2})",  // a repeated key keeps the last value
      R"({"n":-0,"f":1.5e3,"u":18446744073709551615,"i":-9223372036854775808})",
      R"({"big":123456789012345678901234567890})",
      R"({"huge":1e400})",
      R"({"tiny":1e-400})",
      R"({"s":"\ud83d\ude00 \u00e9 \n \" \\"})",
      R"({"lone":"\ud800"})",
      R"({"low":"\udc00x"})",
      R"({"high then not low":"\ud83d\u0041","n":[1e400,-1e400]})",
      R"({"not an escape":"\\ud83d"})",
      "{\"raw\":\"caf\xC3\xA9\"}",
      "{\"bad\":\"caf\xE9\"}",
      "{\"ctl\":\"a\x01\"}",
      R"({"a":1} x)",
      R"({"a":1}{"b":2})",
      R"({"a":)",
      R"([1,2,])",
      R"({"a":01})",
      R"("just a string")",
      "42",
      "",
      nested(127),
      nested(128),
      nested(129),
      "{\"a\":" + nested(127) + "}",
      "{\"a\":" + nested(128) + "}",
  };
  // An empty prune tree lets convert drop nothing, so every accepted value must equal the
  // reference value exactly.
  const JsonPrune nothing{};
  PrunedJsonParser fast(nothing);
  for (const auto& text : texts) {
    const auto want = parse_json_line(text);
    const auto got = fast.parse(text);
    // Only the first 80 characters go into the failure message, because the nested texts run to
    // hundreds of brackets.
    ASSERT_EQ(got.has_value(), want.has_value()) << text.substr(0, 80);
    if (want) {
      EXPECT_EQ(*got, *want) << text.substr(0, 80);
    }
  }
}

TEST(PrunedJson, LeavesOutTheNamedMembersOnly) {
  // {"drop","*"} removes every element but keeps the member, so "drop" becomes an empty array. The
  // second path goes through "*" and removes the inner "content" of each element of
  // message.content while keeping the elements' other members. Only the top-level toolUseResult is
  // named, so the copy under "message" stays.
  const JsonPrune prune{{"toolUseResult"}, {"message", "content", "*", "content"}, {"drop", "*"}};
  PrunedJsonParser fast(prune);
  const auto got = fast.parse(R"({
    "type": "user", "toolUseResult": {"stdout": "big"},
    "message": {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "t1", "content": [{"type": "text", "text": "big"}]},
      {"type": "text", "text": "kept", "content": "also dropped"}],
      "toolUseResult": "kept: only the top-level member is named"},
    "drop": [1, 2, 3],
    "other": {"content": "kept"}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json::parse(R"({
    "type": "user",
    "message": {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "t1"},
      {"type": "text", "text": "kept"}],
      "toolUseResult": "kept: only the top-level member is named"},
    "drop": [],
    "other": {"content": "kept"}})"));
}

TEST(PrunedJson, ReadsAFileLikeTheReferenceReaderCountingTheSameSkippedLines) {
  fs::TempDir dir;
  // Mixes lines the reference reader accepts, mends or skips: a blank line, plain text, a leading
  // non-JSON character, a byte that is not UTF-8, and trailing bytes after a value.
  std::string content = "{\"a\":1}\n\n not json\n\u00a0{\"b\":\"caf\xE9\"}\n{\"c\":[1,2]}\n{\"d\":1}\xE9\n";
  content += "{\"cut\":\"x\\ud83d\"}\n{\"n\":1e400}\n";
  // The 3 MiB of spaces plus a 2 MiB string make this line far longer than kLargestFastText (1
  // MiB), so the pruned reader must fall back to the reference parser. The last line has no
  // closing newline.
  content += std::string(3 << 20, ' ') + "{\"long\":\"" + std::string(2 << 20, 'x') + "\"}\n{\"last\":true}";
  fs::write_file(dir / "f.jsonl", content);
  const JsonPrune nothing{};
  JsonlReader plain(dir / "f.jsonl"), fast(dir / "f.jsonl", nothing);
  Json a, b;
  for (;;) {
    const bool more = plain.next(a);
    ASSERT_EQ(fast.next(b), more);
    if (!more) break;
    EXPECT_EQ(a, b);
  }
  EXPECT_EQ(fast.skipped(), plain.skipped());
  // Whatever the reference reader counts as skipped, the pruned path must count the same; this
  // file gives two.
  EXPECT_EQ(fast.skipped(), 2u);
}

}  // namespace
}  // namespace lirn
