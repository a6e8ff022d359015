/*
 * Tests the Cursor transcript parser on small temporary JSONL files built from records written
 * inline. The cases cover how user text and time tags are read, how assistant records join into
 * replies, how tool calls, images and long texts are shaped, and which records are counted as
 * skipped. Helpers build user, assistant and "turn_ended" records, and texts() reduces a parse to
 * its message texts.
 */
#include "lirn/adapters/cursor/parse.hpp"

#include <gtest/gtest.h>

#include "lirn/util/base64.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/jsonl_file.hpp"
#include "tests/support/tiny_png.hpp"

namespace lirn::cursor {
namespace {

using testing::kPng;
// Written at 03:14 PM in UTC+1, this tag gives 14:14 UTC, which is k1414.
constexpr const char* kTag1414 = "<timestamp>Monday, Jan 05, 2026, 03:14 PM (UTC+1)</timestamp>";  // 14:14 UTC
constexpr int64_t k1414 = 1767622440000;

// Images are off by default, so image parts appear as "[image]" in the text.
CursorParse parse_lines(const std::vector<std::string>& lines, Images images = Images::Off) {
  return testing::parse_temp_file("s.jsonl", testing::jsonl_text(lines),
                                  [&](const std::string& path) { return parse_cursor_jsonl(path, images); });
}

Json text_part(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

std::string rec(const char* role, Json parts) {
  return Json{{"role", role}, {"message", {{"content", std::move(parts)}}}}.dump();
}
std::string user(const std::string& text) { return rec("user", Json::array({text_part(text)})); }
std::string assistant(const std::string& text) { return rec("assistant", Json::array({text_part(text)})); }
const std::string kTurnEnded = R"({"type":"turn_ended"})";

std::vector<std::string> texts(const CursorParse& p) {
  std::vector<std::string> out;
  for (const auto& m : p.messages) out.push_back(m.text);
  return out;
}

TEST(CursorParse, UserTextIsTheQueryWhenTagged) {
  struct Case {
    std::string text;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {std::string(kTag1414) + "\n<user_query>\n  fix it \n</user_query>\n<extra>x</extra>", {"fix it"}},
      {std::string(kTag1414) + "\nwhole text", {std::string(kTag1414) + "\nwhole text"}},
      {"<user_query> first </user_query><user_query>second</user_query>", {"first"}},
      {"<user_query>   </user_query>", {}},  // a blank query adds nothing, even with text around it
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(parse_lines({user(c.text)})), c.messages) << c.text;

  // From these parts, "one" comes from the query and " two " is trimmed; the numeric text and the
  // tool_result part add nothing. The kept parts join with a blank line.
  const auto parts = parse_lines({rec("user", Json::array({text_part("<user_query>one</user_query>"), text_part(" two "),
                                                           {{"type", "text"}, {"text", 5}}, {{"type", "tool_result"}}}))});
  EXPECT_EQ(texts(parts), (std::vector<std::string>{"one\n\ntwo"}));
}

TEST(CursorParse, AssistantRecordsJoinUntilATurnEnds) {
  // The records run as follows: "one" and "two" join until the turn ends. "three" is closed by the
  // user record, and "four" by the first of two turn ends. The blank reply is dropped, and "five"
  // is closed only by the end of the file.
  const auto p = parse_lines({
      assistant("one"),
      assistant("two"),
      kTurnEnded,
      assistant("three"),
      user("question"),
      assistant("four"),
      kTurnEnded,
      kTurnEnded,
      assistant("   "),  // nothing to show: dropped
      kTurnEnded,
      assistant("five"),
  });
  EXPECT_EQ(texts(p), (std::vector<std::string>{"one\n\ntwo", "three", "question", "four", "five"}));
  for (size_t i = 0; i < p.messages.size(); ++i) {
    EXPECT_EQ(p.messages[i].seq, static_cast<int64_t>(i));
    EXPECT_EQ(p.messages[i].role, i == 2 ? Role::User : Role::Assistant) << i;
    EXPECT_EQ(p.messages[i].timestamp, std::nullopt) << i;
  }
  EXPECT_EQ(p.skipped, 0u);
}

TEST(CursorParse, ToolCallsHaveNoIdOrOutput) {
  // The id of "ignored" is not read. The second call has a numeric name and no input, and the last
  // two parts are types the parser skips.
  const auto p = parse_lines({rec("assistant", Json::array({
      {{"type", "tool_use"}, {"id", "ignored"}, {"name", "read_file"}, {"input", {{"path", "a.txt"}}}},
      {{"type", "tool_use"}, {"name", 3}},
      {{"type", "tool_result"}, {"content", "not read"}},
      {{"type", "thinking"}, {"thinking", "not read"}},
  }))});
  ASSERT_EQ(p.messages.size(), 1u);
  const auto& m = p.messages[0];
  EXPECT_EQ(m.text, "");
  EXPECT_EQ(m.thinking, std::nullopt);
  ASSERT_EQ(m.tool_calls.size(), 2u);
  EXPECT_EQ(m.tool_calls[0].id, "");
  EXPECT_EQ(m.tool_calls[0].name, "read_file");
  EXPECT_EQ(m.tool_calls[0].input_preview, "a.txt");
  EXPECT_EQ(m.tool_calls[0].input, "{\n  \"path\": \"a.txt\"\n}");
  EXPECT_EQ(m.tool_calls[0].output, std::nullopt);
  // An empty name is shown as "tool".
  EXPECT_EQ(m.tool_calls[1].name, "tool");
  EXPECT_EQ(m.tool_calls[1].input, std::nullopt);
  EXPECT_EQ(m.tool_calls[1].input_preview, "null");
}

TEST(CursorParse, RecordsWithoutAUsableRoleAreCounted) {
  // The five skips are: the system role, the summary, the null role, and two lines the reader
  // rejects. The records with a user or assistant role but no usable content add no message, and
  // they are not counted.
  const auto p = parse_lines({
      rec("system", Json::array({text_part("be brief")})),
      R"({"role":3,"type":"turn_ended"})",  // a role that is not text: read by its type
      R"({"type":"summary"})",
      R"({"role":null})",
      "{broken",
      "   ",
      std::string("{\"role\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}}\xE9"),
      rec("user", Json::object()),  // not an array: no parts, nothing added
      R"({"role":"user"})",
      R"({"role":"assistant","message":{"content":"text"}})",
  });
  EXPECT_TRUE(p.messages.empty());
  EXPECT_EQ(p.skipped, 5u);
}

TEST(CursorParse, UserTimesSetCreatedAndUpdated) {
  const auto p = parse_lines({
      user("no time"),
      user(std::string("<timestamp>Monday, Jan 05, 2026, 03:20 PM (UTC+5:30)</timestamp> early")),  // 09:50 UTC
      user(std::string(kTag1414) + " later"),
      assistant("never timed"),
      rec("user", Json::array({text_part(kTag1414), text_part("<timestamp>Monday, Jan 05, 2026, 03:14 PM (UTC)</timestamp>"),
                               text_part("<timestamp>Monday, Jan 05, 2026, 04:14 PM (UTC+1)</timestamp>")})),
      user(std::string("<timestamp>Monday, Jan 05, 2026, 03:14 PM (GMT+1)</timestamp> unreadable")),
  });
  ASSERT_EQ(p.messages.size(), 6u);
  EXPECT_EQ(p.messages[0].timestamp, std::nullopt);
  EXPECT_EQ(p.messages[1].timestamp, 1767606600000);
  EXPECT_EQ(p.messages[2].timestamp, k1414);
  EXPECT_EQ(p.messages[3].timestamp, std::nullopt);
  EXPECT_EQ(p.messages[4].timestamp, k1414 + 3600000);  // the last part with a time wins
  EXPECT_EQ(p.messages[5].timestamp, std::nullopt);
  // created is the 09:50 UTC record, and updated the largest time, 15:14 UTC.
  EXPECT_EQ(p.created, 1767606600000);
  EXPECT_EQ(p.updated, k1414 + 3600000);

  const auto none = parse_lines({user("a"), assistant("b")});
  EXPECT_EQ(none.created, 0);
  EXPECT_EQ(none.updated, 0);
}

// A tag from before 1990 or far ahead counts as none, like one that does not read.
TEST(CursorParse, ImplausibleTimeTagsCountAsNone) {
  const auto p = parse_lines({
      rec("user", Json::array({text_part(std::string(kTag1414) + " epoch"),
                               text_part("<timestamp>Thursday, Jan 01, 1970, 12:00 PM (UTC+0)</timestamp>")})),
      user("<timestamp>Friday, Jan 01, 2100, 09:00 AM (UTC+0)</timestamp> future"),
  });
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].timestamp, k1414);
  EXPECT_EQ(p.messages[1].timestamp, std::nullopt);
  EXPECT_EQ(p.created, k1414);
  EXPECT_EQ(p.updated, k1414);
}

TEST(CursorParse, ImagesInUserAndAssistantRecords) {
  const std::string png64 = base64::encode(kPng, base64::Alphabet::Standard, base64::Padding::Required);
  const Json image = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png64}}}};
  const std::vector<std::string> lines = {
      rec("user", Json::array({text_part("<user_query>see</user_query>"), image})),
      rec("user", Json::array({image})),
      rec("assistant", Json::array({text_part("drawn"), image})),
  };
  const auto on = parse_lines(lines, Images::On);
  ASSERT_EQ(on.messages.size(), 3u);
  EXPECT_EQ(on.messages[0].text, "see");
  ASSERT_EQ(on.messages[0].images.size(), 1u);
  // The offset of 3 is the length of "see", where the image follows the text.
  EXPECT_EQ(on.messages[0].images[0], (ImageAttachment{"image/png", kPng, 3}));
  EXPECT_EQ(on.messages[1].text, "");  // an image alone still makes a message
  EXPECT_EQ(on.messages[1].images.size(), 1u);
  EXPECT_EQ(on.messages[2].images.size(), 1u);

  const auto off = parse_lines(lines, Images::Off);
  // With images off, the placeholder joins the text with a blank line and no attachment is kept.
  EXPECT_EQ(texts(off), (std::vector<std::string>{"see\n\n[image]", "[image]", "drawn\n\n[image]"}));
  EXPECT_TRUE(off.messages[0].images.empty());
}

TEST(CursorParse, LongTextsAreClipped) {
  const auto p = parse_lines({user(std::string(40000, 'u')), assistant(std::string(40000, 'a'))});
  ASSERT_EQ(p.messages.size(), 2u);
  for (const auto& m : p.messages) {
    EXPECT_TRUE(m.truncated);
    // Each text is clipped to 32768 bytes, then the truncation marker is appended.
    EXPECT_EQ(m.text.size(), 32768 + std::string_view("\n\u2026 (truncated)").size());
  }
}

TEST(CursorParse, InjectedUserTextIsMeta) {
  // User text made of a system-reminder tag is kept but marked Meta, apart from typed text.
  const auto p = parse_lines({user("<system-reminder>x</system-reminder>"), user("typed")});
  EXPECT_EQ(p.messages[0].kind, MessageKind::Meta);
  EXPECT_EQ(p.messages[1].kind, MessageKind::Text);
}

TEST(CursorParse, MissingFileFails) {
  fs::TempDir dir;
  EXPECT_THROW(parse_cursor_jsonl(dir / "gone.jsonl", Images::On), Error);
}

}  // namespace
}  // namespace lirn::cursor
