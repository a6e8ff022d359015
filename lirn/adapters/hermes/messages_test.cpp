/*
 * Checks the Hermes message helpers on small inputs: time conversion, content text, tool-call
 * parsing, and how assemble_messages merges rows and matches tool results to calls.
 */
#include "lirn/adapters/hermes/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lirn::hermes {
namespace {

// 1.0005 s is 1000.5 ms and rounds up to 1001, and 1e300 saturates at the int64 maximum.
TEST(HermesSecsToMs, RoundsAndSaturates) {
  const struct {
    double secs;
    int64_t want;
  } cases[] = {
      {1700000000.0, 1700000000000},
      {1.0005, 1001},
      {-1.0, 0},
      {0.0004, 0},
      {0.0005, 1},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(secs_to_ms(c.secs), c.want);
  }
}

// Text parts are joined with a blank line and an image part reads "[image]". Text that fails to
// parse, or that holds no text parts, comes back as given.
TEST(HermesContentText, PlainOrGatheredFromJson) {
  const struct {
    std::optional<std::string> content;
    const char* want;
  } cases[] = {
      {std::nullopt, ""},
      {"  plain  ", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\n\nb"},
      {R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}])", "[image]"},
      {"[not json", "[not json"},
      {R"({"unrelated": 1})", R"({"unrelated": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<null>"));
    EXPECT_EQ(content_text(c.content), c.want);
  }
}

// Element 1 has an empty id, so it gets the generated "hermes-7-1", and its unparsable arguments
// stay a JSON string. Element 2 has no name and shows as "tool". The bare string "junk" still
// yields a call, with no input.
TEST(HermesToolCalls, IdsNamesAndArguments) {
  const Json array = Json::parse(R"([
    {"id": "a", "function": {"name": "bash", "arguments": "{\"command\": \"ls\"}"}},
    {"id": "", "name": "grep", "arguments": "free text"},
    {"function": {"arguments": {"path": "/x"}}},
    "junk"
  ])");
  const auto calls = tool_calls_of(7, array);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].first);
  EXPECT_EQ(calls[0].second.id, "a");
  EXPECT_EQ(calls[0].second.name, "bash");
  EXPECT_EQ(calls[0].second.input_preview, "ls");
  EXPECT_FALSE(calls[1].first);
  EXPECT_EQ(calls[1].second.id, "hermes-7-1");
  EXPECT_EQ(calls[1].second.input, "\"free text\"");
  EXPECT_EQ(calls[2].second.name, "tool");
  EXPECT_EQ(calls[2].second.input_preview, "/x");
  EXPECT_EQ(calls[3].second.id, "hermes-7-3");
  EXPECT_FALSE(calls[3].second.input);
}

RawMsg row(int64_t id, std::string role, std::optional<std::string> content = std::nullopt) {
  RawMsg m;
  m.id = id;
  m.role = std::move(role);
  m.content = std::move(content);
  // Timestamps follow the id, so a message's time shows which row started it.
  m.ts_ms = id * 1000;
  return m;
}

TEST(HermesAssembly, ResultsFindTheirCalls) {
  RawMsg call_row = row(1, "assistant");
  call_row.tool_calls = R"([{"id":"x","function":{"name":"read"}},{"function":{"name":"grep"}},
                            {"function":{"name":"read"}}])";
  RawMsg by_name = row(2, "tool", "grep result");
  by_name.tool_name = "grep";
  RawMsg by_id = row(3, "tool", "read result");
  by_id.tool_call_id = "x";
  RawMsg anyone = row(4, "tool", "third");
  anyone.tool_name = "unknown";
  RawMsg again = row(5, "tool", "read again");
  again.tool_call_id = "x";
  RawMsg dropped = row(6, "tool", "nobody waits");
  // Rows 2 to 4 answer by name, by id and by fallback. Row 5 answers call x a second time and
  // replaces its output. Row 6 finds nothing pending and is dropped.
  const auto msgs = assemble_messages({call_row, by_name, by_id, anyone, again, dropped});
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].tool_calls.size(), 3u);
  EXPECT_EQ(msgs[0].tool_calls[0].output, "read again");
  EXPECT_EQ(msgs[0].tool_calls[1].output, "grep result");
  EXPECT_EQ(msgs[0].tool_calls[2].output, "third");
  EXPECT_EQ(msgs[0].timestamp, 1000);
}

// The tool row between "one" and "two" does not split them, but the user row does. The merged
// message keeps the first row's time.
TEST(HermesAssembly, UserRowSplitsAssistantRows) {
  const auto msgs = assemble_messages({row(1, "assistant", "one"), row(2, "tool", "out"), row(3, "assistant", "two"),
                                       row(4, "user", "next"), row(5, "assistant", "three")});
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].text, "one\n\ntwo");
  EXPECT_EQ(msgs[0].timestamp, 1000);
  EXPECT_EQ(msgs[2].text, "three");
}

TEST(HermesAssembly, LongTextsAreClipped) {
  RawMsg a = row(1, "assistant", std::string(20000, 'a'));
  a.reasoning = std::string(10000, 'r');
  RawMsg b = row(2, "assistant", std::string(20000, 'b'));
  b.reasoning = std::string(10000, 's');
  const auto msgs = assemble_messages({a, b});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].truncated);
  EXPECT_TRUE(msgs[0].text.starts_with(std::string(20000, 'a') + "\n\n" + "bbb"));
  EXPECT_TRUE(msgs[0].text.ends_with("\n… (truncated)"));
  // 20000 "a", the two-character separator and 12766 "b" fill the 32768-character limit, and the
  // marker follows.
  EXPECT_EQ(msgs[0].text.size(), 32768 + std::string("\n… (truncated)").size());
  ASSERT_TRUE(msgs[0].thinking);
  EXPECT_TRUE(msgs[0].thinking->ends_with("\n… (truncated)"));
}

}  // namespace
}  // namespace lirn::hermes
