/*
 * Exercises PiRender only through its public calls: small builders make Pi messages and parts as
 * JSON, each test pushes them in order into its own renderer, then checks the transcript, the
 * model and the token total it keeps. Two option sets recur. kPi leaves every option off.
 * kOpenclaw turns on thinking, runtime-context Meta and structured tool results. Tests that need
 * images build their own options with Images::On.
 */
#include "lirn/adapters/pi_format.hpp"

#include <gtest/gtest.h>

#include "lirn/adapters/images.hpp"
#include "lirn/util/base64.hpp"
#include "tests/support/tiny_png.hpp"

namespace lirn {
namespace {

using testing::kPng;

// An image part whose data is the test PNG in padded standard base64, so that with Images::On it
// decodes back to exactly kPng.
Json image_part() {
  return {{"type", "image"}, {"mimeType", "image/png"}, {"data", base64::encode(kPng, base64::Alphabet::Standard, base64::Padding::Required)}};
}
Json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
// A toolCall part; the arguments default to a small object, so a call has input unless a test
// passes something else.
Json call_part(const std::string& id, const std::string& name, Json args = {{"path", "a.txt"}}) {
  return {{"type", "toolCall"}, {"id", id}, {"name", name}, {"arguments", std::move(args)}};
}
Json user(Json content) { return {{"role", "user"}, {"content", std::move(content)}}; }
Json assistant(Json content) { return {{"role", "assistant"}, {"content", std::move(content)}}; }
// A toolResult message answering the call with `id`; content may be a plain string or a part
// array.
Json result(const std::string& id, Json content) {
  return {{"role", "toolResult"}, {"toolCallId", id}, {"content", std::move(content)}};
}

// Every option off: no thinking, no Meta, no structured results, no images, no model switches.
const PiRenderOptions kPi{};
// Thinking, runtime-context Meta and structured tool results on; images and model switches stay
// off.
const PiRenderOptions kOpenclaw{.include_thinking = true, .runtime_context_meta = true, .structured_tool_results = true};

// Each case pushes one message into a fresh renderer. The four known roles are accepted even when
// they add no transcript message: empty text, no content, an empty assistant, or a result whose
// call was never seen. A role that is unknown, missing or not a string, or a message that is not
// an object, is refused and leaves the transcript empty.
TEST(PiRenderTest, UnderstandsOnlyTheThreeRoles) {
  struct Case {
    const char* name;
    Json message;
    bool understood;
    size_t messages;
  };
  const Case cases[] = {
      {"user with empty text", user(""), true, 0},
      {"user without content", {{"role", "user"}}, true, 0},
      {"user with text", user("hello"), true, 1},
      {"assistant with nothing", assistant(Json::array()), true, 0},
      {"result of an unknown call", result("nope", "out"), true, 0},
      {"system role", {{"role", "system"}, {"content", "x"}}, false, 0},
      {"no role", {{"content", "x"}}, false, 0},
      {"numeric role", {{"role", 1}, {"content", "x"}}, false, 0},
      {"not an object", "user", false, 0},
  };
  for (const auto& c : cases) {
    PiRender render(kPi);
    EXPECT_EQ(render.push(c.message, 0), c.understood) << c.name;
    EXPECT_EQ(render.messages().size(), c.messages) << c.name;
  }
}

// The two assistant messages around the tool result merge into one, and the user message "again"
// ends that run, so "C" starts a new message: user, merged assistant, user, assistant, numbered 0
// to 3.
TEST(PiRenderTest, MergesARunOfAssistantMessages) {
  PiRender render(kPi);
  render.push(user("go"), 1000);
  render.push(assistant(Json::array({text_part("A"), call_part("c1", "read")})), 2000);
  render.push(result("c1", "file body"), 2500);
  render.push(assistant(Json::array({text_part("B")})), 3000);
  render.push(user("again"), 4000);
  render.push(assistant("C"), 5000);

  const auto messages = render.take_messages();
  ASSERT_EQ(messages.size(), 4u);
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].seq, static_cast<int64_t>(i));
  const auto& merged = messages[1];
  EXPECT_EQ(merged.role, Role::Assistant);
  // The texts of merged messages are joined by a blank line.
  EXPECT_EQ(merged.text, "A\n\nB");
  EXPECT_EQ(merged.timestamp, 2000);  // the first part's time
  ASSERT_EQ(merged.tool_calls.size(), 1u);
  // The result pushed between the two assistant messages still lands on the call held by the
  // merged message.
  EXPECT_EQ(merged.tool_calls[0].output, "file body");
  EXPECT_EQ(messages[3].text, "C");
}

// A result that comes before its call is accepted but dropped. Images in a later result go to the
// message that holds the call, placed at the current end of its text. Each further result for the
// same id replaces the output.
TEST(PiRenderTest, AttachesToolResultsToTheirCalls) {
  PiRender render(PiRenderOptions{.images = Images::On});
  EXPECT_TRUE(render.push(result("c1", "too early"), 0));
  render.push(assistant(Json::array({text_part("Looking"), call_part("c1", "screenshot")})), 0);
  render.push(result("c1", Json::array({text_part("captured"), image_part()})), 0);
  render.push({{"role", "toolResult"}, {"toolCallId", "c1"}, {"content", "second"}, {"isError", true}}, 0);
  render.push({{"role", "toolResult"}, {"toolCallId", "c1"}, {"content", "third"}, {"isError", false}}, 0);

  ASSERT_EQ(render.messages().size(), 1u);
  const auto& m = render.messages()[0];
  EXPECT_EQ(m.text, "Looking");
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].data, kPng);
  EXPECT_EQ(m.images[0].text_offset, m.text.size());
  // Each later result replaces the output, so the last one, "third", stands.
  EXPECT_EQ(m.tool_calls[0].output, "third");
  EXPECT_TRUE(m.tool_calls[0].is_error);  // never set back
}

// With structured results off, only text parts count, giving "ok". With them on, a non-text item
// such as 42 is shown on its own line and null is left out, giving "ok\n42".
TEST(PiRenderTest, StructuredToolResultsShowItemsLineByLine) {
  const Json content = Json::array({text_part("ok"), 42, nullptr});
  for (const auto& [options, output] : {std::pair{kPi, "ok"}, std::pair{kOpenclaw, "ok\n42"}}) {
    PiRender render(options);
    render.push(assistant(Json::array({call_part("c", "run")})), 0);
    render.push(result("c", content), 0);
    EXPECT_EQ(render.messages()[0].tool_calls[0].output, output);
  }
}

// Under kPi the carrier stays Text and thinking is dropped. Under kOpenclaw the carrier becomes
// Meta, and the thinking of the merged run is trimmed and joined.
TEST(PiRenderTest, OptionsDecideThinkingAndRuntimeContext) {
  const Json thinking = assistant(Json::array({{{"type", "thinking"}, {"thinking", "  plan  "}}, text_part("done")}));
  const Json carrier = {{"role", "user"}, {"content", "context for the run"}, {"runtimeContextCarrier", true}};
  {
    PiRender render(kPi);
    render.push(carrier, 0);
    render.push(thinking, 0);
    EXPECT_EQ(render.messages()[0].kind, MessageKind::Text);
    EXPECT_EQ(render.messages()[1].thinking, std::nullopt);
  }
  {
    PiRender render(kOpenclaw);
    render.push(carrier, 0);
    render.push(thinking, 0);
    render.push(assistant(Json::array({{{"type", "thinking"}, {"thinking", "more"}}})), 0);
    EXPECT_EQ(render.messages()[0].kind, MessageKind::Meta);
    // "  plan  " is trimmed to "plan", then joined by a blank line with "more" from the next
    // assistant message of the same run.
    EXPECT_EQ(render.messages()[1].thinking, "plan\n\nmore");
  }
}

// Only an integer totalTokens that is non-negative and fits int64_t updates the total. The model
// still follows every message that names one, whatever its usage holds.
TEST(PiRenderTest, KeepsTheLastModelAndTokenTotal) {
  PiRender render(kPi);
  auto with_usage = [](const char* model, Json total) {
    Json m = assistant("text");
    m["model"] = model;
    m["usage"] = {{"totalTokens", std::move(total)}};
    return m;
  };
  render.push(with_usage("m1", 1200), 0);
  render.push(with_usage("m2", 900), 0);
  EXPECT_EQ(render.tokens(), 900);
  EXPECT_EQ(render.model(), "m2");
  // 12.5 is not an integer, so the total stays 900.
  render.push(with_usage("m3", 12.5), 0);
  EXPECT_EQ(render.tokens(), 900);
  // 2^63 does not fit int64_t, so the total is unchanged while the model still moves to m4.
  render.push(with_usage("m4", Json(uint64_t{1} << 63)), 0);
  EXPECT_EQ(render.tokens(), 900);
  EXPECT_EQ(render.model(), "m4");
  render.push(with_usage("m4", -5), 0);
  EXPECT_EQ(render.tokens(), 900);  // a negative count is no count

  // An assistant message without content adds nothing, so neither its model nor its tokens are
  // taken, although push still returns true.
  Json bare = {{"role", "assistant"}, {"model", "ghost"}, {"usage", {{"totalTokens", 5}}}};
  EXPECT_TRUE(render.push(bare, 0));
  EXPECT_EQ(render.model(), "m4");
  EXPECT_EQ(render.tokens(), 900);
  // All the assistant messages above merged into one, and that message carries the last model
  // named, m4.
  EXPECT_EQ(render.messages()[0].model, "m4");
}

// A toolCall part without a name gets "tool"; without arguments it has no input and the preview
// "null". The part typed "ToolCall" is not taken as a call, so only one call results.
TEST(PiRenderTest, ToolCallPartsWithMissingMembers) {
  PiRender render(kPi);
  render.push(assistant(Json::array({{{"type", "toolCall"}, {"id", "x"}}, {{"type", "ToolCall"}, {"name", "no"}}})), 0);
  ASSERT_EQ(render.messages()[0].tool_calls.size(), 1u);
  const auto& call = render.messages()[0].tool_calls[0];
  EXPECT_EQ(call.name, "tool");
  EXPECT_EQ(call.input, std::nullopt);
  EXPECT_EQ(call.input_preview, "null");
}

// Two 20000-character texts overflow kMessageTextLimit. The merged text is clipped to the limit
// plus the marker and flagged truncated, and the image offset still falls within the clipped text.
TEST(PiRenderTest, ClipsAMergedMessageAndDropsLaterText) {
  PiRender render(PiRenderOptions{.images = Images::On});
  render.push(assistant(std::string(20000, 'a')), 0);
  render.push(assistant(Json::array({text_part(std::string(20000, 'b')), image_part()})), 0);
  const auto& m = render.messages()[0];
  EXPECT_TRUE(m.truncated);
  EXPECT_EQ(m.text.size(), kMessageTextLimit + kTruncationMarker.size());
  EXPECT_TRUE(m.text.ends_with(kTruncationMarker));
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_LE(m.images[0].text_offset, m.text.size());

  // Once a message is truncated, text from later parts is dropped. Images and tool calls are still
  // added, and the new image sits at the end of the text.
  render.push(assistant(Json::array({text_part("late"), image_part(), call_part("c", "run")})), 0);
  EXPECT_EQ(m.text.find("late"), std::string::npos);
  EXPECT_EQ(m.images.size(), 2u);
  EXPECT_EQ(m.images[1].text_offset, m.text.size());
  EXPECT_EQ(m.tool_calls.size(), 1u);
}

// A bashExecution message becomes a User message with one "bash" call: the preview is the command
// and the output is the command's output. A non-zero exit or a cancellation marks the call an
// error, and an empty output gives no output.
TEST(PiRenderTest, ACommandTheUserRanIsAToolCallWithItsOutput) {
  struct Case {
    const char* name;
    Json message;
    std::optional<std::string> output;
    bool is_error;
  };
  auto bash = [](Json extra) {
    Json m = {{"role", "bashExecution"}, {"command", "ls -la"}, {"output", "a.txt\n"}, {"exitCode", 0},
              {"cancelled", false}, {"truncated", false}};
    // Members of `extra` replace the defaults above.
    m.update(extra);
    return m;
  };
  const Case cases[] = {
      {"success", bash(Json::object()), "a.txt\n", false},
      {"failed", bash({{"exitCode", 2}, {"output", "no such file"}}), "no such file", true},
      {"cancelled", bash({{"cancelled", true}, {"exitCode", nullptr}, {"output", ""}}), std::nullopt, true},
  };
  for (const auto& c : cases) {
    PiRender render(kPi);
    render.push(assistant("before"), 1000);
    EXPECT_TRUE(render.push(c.message, 2000)) << c.name;
    render.push(assistant("after"), 3000);
    const auto messages = render.take_messages();
    ASSERT_EQ(messages.size(), 3u) << c.name;  // the command breaks the assistant run
    const auto& ran = messages[1];
    EXPECT_EQ(ran.role, Role::User) << c.name;
    EXPECT_EQ(ran.kind, MessageKind::Text) << c.name;
    EXPECT_EQ(ran.timestamp, 2000) << c.name;
    ASSERT_EQ(ran.tool_calls.size(), 1u) << c.name;
    EXPECT_EQ(ran.tool_calls[0].name, "bash") << c.name;
    EXPECT_EQ(ran.tool_calls[0].input_preview, "ls -la") << c.name;
    EXPECT_EQ(ran.tool_calls[0].output, c.output) << c.name;
    EXPECT_EQ(ran.tool_calls[0].is_error, c.is_error) << c.name;
    // In the unit built from this message, the call shows as a newline, the tool name and the
    // command.
    EXPECT_EQ(units_from_messages(messages)[1].text, "\nbash ls -la") << c.name;
  }
}

// A message added with append sits in its place between the two assistant messages and splits
// them, so "two" is numbered 2. A set_model call after the last push overrides the model even
// though model_switches is off.
TEST(PiRenderTest, AppendedMessagesKeepTheirPlaceAndSetModelOverrides) {
  PiRender render(kOpenclaw);
  render.push(assistant("one"), 0);
  render.append(text_msg(Role::System, "summary", 5));
  render.push(assistant("two"), 0);
  render.set_model("switched");
  const auto messages = render.take_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].text, "summary");
  EXPECT_EQ(messages[2].text, "two");
  EXPECT_EQ(messages[2].seq, 2);
  EXPECT_EQ(render.model(), "switched");
}

}  // namespace
}  // namespace lirn
