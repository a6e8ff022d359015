/*
 * Tests how Claude-format message content becomes reply parts. Assistant text parts are joined
 * with blank lines, thinking is kept, and each tool call becomes a name and a preview of its
 * input. User content passes each tool_result part to a callback and keeps the rest as text. One
 * test shows which fields of a call are filled only for Display and left empty for Index.
 */
#include "lirn/adapters/claude_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirn {
namespace {

// A base64 image part shared by the tests. With Images::Off it shows up in the text as the
// "[image]" placeholder, joined like any other text part.
const Json kImage = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "eA=="}}}};

TEST(ClaudeFormat, AssistantContentBecomesReplyParts) {
  struct Case {
    const char* name;
    Json content;
    std::string text;
    std::vector<std::string> thinking;
    // Each call is flattened to its name, a space and its input preview, so one vector comparison
    // checks both fields.
    std::vector<std::string> calls;  // "name preview"
  };
  // In the second case the two text parts "a" and "b" are joined as "a\n\nb". Thinking keeps its
  // own spaces (" why ") while a string reply is trimmed (" hi " gives "hi"). A call with no name
  // or input previews as "tool null". A bare number or an object is neither kept as text nor
  // raises an error.
  const Case cases[] = {
      {"a string", " hi ", "hi", {}, {}},
      {"text, thinking and a call",
       Json::array({{{"type", "thinking"}, {"thinking", " why "}},
                    {{"type", "text"}, {"text", "a"}},
                    {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                    {{"type", "text"}, {"text", "b"}}}),
       "a\n\nb",
       {" why "},
       {"Bash ls"}},
      {"blank thinking and parts of no use are left out",
       Json::array({{{"type", "thinking"}, {"thinking", "  "}}, {{"type", "redacted_thinking"}}, 5}),
       "",
       {},
       {}},
      {"a call without name or input", Json::array({{{"type", "tool_use"}}}), "", {}, {"tool null"}},
      {"an image with images off", Json::array({{{"type", "text"}, {"text", "see"}}, kImage}), "see\n\n[image]", {}, {}},
      {"neither string nor array", Json::object(), "", {}, {}},
  };
  // Every case runs under both purposes, so text, thinking and previews must come out the same for
  // Display and Index.
  for (const Purpose purpose : {Purpose::Display, Purpose::Index}) {
    for (const auto& c : cases) {
      ReplyParts parts;
      add_assistant_content(parts, c.content, Images::Off, purpose);
      EXPECT_EQ(parts.content.text, c.text) << c.name;
      EXPECT_EQ(parts.thinking, c.thinking) << c.name;
      std::vector<std::string> calls;
      for (const auto& call : parts.tool_calls) calls.push_back(call.name + " " + call.input_preview);
      EXPECT_EQ(calls, c.calls) << c.name;
    }
  }
}

// Only Display keeps the call id and the input, which is pretty-printed with two-space indents.
// Index leaves the id empty and the input unset, although the preview is still made.
TEST(ClaudeFormat, OnlyADisplayedCallKeepsItsIdAndInput) {
  const Json content = Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}});
  ReplyParts shown;
  add_assistant_content(shown, content, Images::Off, Purpose::Display);
  ASSERT_EQ(shown.tool_calls.size(), 1u);
  EXPECT_EQ(shown.tool_calls[0].id, "t1");
  EXPECT_EQ(shown.tool_calls[0].input, "{\n  \"command\": \"ls\"\n}");
  ReplyParts indexed;
  add_assistant_content(indexed, content, Images::Off, Purpose::Index);
  ASSERT_EQ(indexed.tool_calls.size(), 1u);
  EXPECT_EQ(indexed.tool_calls[0].id, "");
  EXPECT_EQ(indexed.tool_calls[0].input, std::nullopt);
}

// The two tool_result parts go to the callback in document order and add nothing to the gathered
// text. The text part is trimmed (" q " gives "q") and the image adds "[image]". A result with no
// content reads as "\"\"".
TEST(ClaudeFormat, UserContentHandsToolResultsOver) {
  const Json content = Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "out"}},
                                    {{"type", "text"}, {"text", " q "}},
                                    kImage,
                                    {{"type", "tool_result"}, {"tool_use_id", "t2"}}});
  std::vector<std::string> results;
  const ParsedContent gathered = user_content(content, Images::Off, [&](const Json& part) {
    results.push_back(json::string_or_empty(part, "tool_use_id") + "=" + tool_result_content(part, Images::Off).text);
  });
  EXPECT_EQ(gathered.text, "q\n\n[image]");
  EXPECT_EQ(results, (std::vector<std::string>{"t1=out", "t2=\"\""}));

  // A callback that fails the test if it is ever called. A plain string is trimmed text, and null
  // content gathers nothing.
  const auto none = [](const Json&) { ADD_FAILURE() << "no tool result here"; };
  EXPECT_EQ(user_content(" typed ", Images::Off, none).text, "typed");
  EXPECT_TRUE(user_content(nullptr, Images::Off, none).empty());
}

}  // namespace
}  // namespace lirn
