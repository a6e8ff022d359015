/*
 * Tests parse_rollout and its helpers by writing JSON lines into a temporary rollout file and
 * checking the CodexParse that comes back. Small builders produce the two record kinds the parser
 * reads: response_item records carrying messages, calls, outputs and reasoning, and event_msg
 * records carrying user and agent messages, token counts and finished reviews. The tests cover the
 * choice between the item list and the event list, how outputs find their calls, where reasoning
 * lands, review rendering, session facts and times, what counts as skipped, clipping, images,
 * user-text cleaning and build_meta's archived test. Each parse runs over its own file, so cases
 * share no state.
 */
#include "lirn/adapters/codex/rollout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/jsonl_file.hpp"

namespace lirn::codex {
namespace {

constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The name ends in ".jsonl", not ".zst", so the plain line reader is used; images default to on,
// as most cases expect images to be pulled out of the text.
CodexParse parse_lines(const std::vector<std::string>& lines, Images images = Images::On) {
  return testing::parse_temp_file("rollout.jsonl", testing::jsonl_text(lines),
                                  [&](const std::string& path) { return parse_rollout(path, images); });
}

// The two outer record shapes; dump() gives the one-line JSON each JSONL line needs.
std::string item(const Json& payload) { return Json{{"type", "response_item"}, {"payload", payload}}.dump(); }
std::string event_msg(const Json& payload) { return Json{{"type", "event_msg"}, {"payload", payload}}.dump(); }
Json message(const std::string& role, const Json& content) {
  return {{"type", "message"}, {"role", role}, {"content", content}};
}
Json text_part(const std::string& text) { return {{"type", "input_text"}, {"text", text}}; }
// A PNG data URL around kPng; the tests expect it back with media type image/png.
Json image_part() { return {{"type", "input_image"}, {"image_url", std::string("data:image/png;base64,") + kPng}}; }

std::string user_item(const std::string& text) { return item(message("user", Json::array({text_part(text)}))); }
std::string assistant_item(const std::string& text) {
  return item(message("assistant", Json::array({{{"type", "output_text"}, {"text", text}}})));
}
std::string call_item(const std::string& id) {
  return item({{"type", "function_call"}, {"name", "shell"}, {"arguments", "{}"}, {"call_id", id}});
}
// The output may be a string or an array of content parts, as in ImagesOnAndOff.
std::string output_item(const std::string& id, const Json& output) {
  return item({{"type", "function_call_output"}, {"call_id", id}, {"output", output}});
}
std::string event(const std::string& type, const std::string& message) {
  return event_msg({{"type", type}, {"message", message}});
}
// An item_completed event; only an ExitedReviewMode item whose review_output has findings is
// rendered, as the cases in the review test show.
std::string review_done(const Json& item) { return event_msg({{"type", "item_completed"}, {"item", item}}); }

// One summary text, "hmm", which the tests expect back as thinking.
const std::string kReasoning = item({{"type", "reasoning"}, {"summary", Json::array({{{"text", "hmm"}}})}});
// Shown on its own, this action reads as its results, "1 issue", until a finished review replaces
// it.
const std::string kReviewAction =
    user_item("<user_action><action>review</action><results>1 issue</results></user_action>");
// An empty findings list renders as kNoFindings.
const std::string kReviewDone =
    review_done({{"type", "ExitedReviewMode"}, {"review_output", {{"findings", Json::array()}}}});
constexpr const char* kNoFindings = "## Code review\n\n### Findings\n\nNo findings.";

std::vector<std::string> texts(const CodexParse& p) {
  std::vector<std::string> out;
  for (const auto& m : p.messages) out.push_back(m.text);
  return out;
}

// The only item carries injected context, so nothing in the item list is worth showing and the
// event messages are used instead: " hi " is trimmed, and the blank agent message is dropped,
// leaving seq 0 and 1.
TEST(CodexRollout, ChoosesBetweenItemAndEventMessages) {
  // Items that only carry injected context leave the conversation to the events.
  auto p = parse_lines({user_item("<environment_context>x</environment_context>"), event("user_message", " hi "),
                        event("agent_message", "hello"), event("agent_message", "  ")});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"hi", "hello"}));
  EXPECT_EQ(p.messages[1].role, Role::Assistant);
  EXPECT_EQ(p.messages[1].seq, 1);

  // With real items the events are not merged in.
  p = parse_lines({user_item("question"), event("user_message", "question"), assistant_item("answer"),
                   event("agent_message", "answer")});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"question", "answer"}));

  // Nothing to show anywhere: the main list stays, even when it has only context.
  p = parse_lines({user_item("<environment_context>x</environment_context>")});
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].kind, MessageKind::Meta);
}

// Trace: c1 joins "Let me look." (message 0), and "wait" is message 1. c2 follows a user message,
// so an empty assistant message 2 is opened for it. Outputs match their calls by id in any order,
// a second output for c2 replaces the first, and the unmatched c9 output is dropped without being
// counted as skipped.
TEST(CodexRollout, ToolCallsFindTheirMessage) {
  auto p = parse_lines({assistant_item("Let me look."), call_item("c1"), user_item("wait"), call_item("c2"),
                        output_item("c2", "two"), output_item("c1", "one"), output_item("c9", "lost"),
                        output_item("c2", "two again")});
  ASSERT_EQ(p.messages.size(), 3u);
  EXPECT_EQ(p.messages[0].tool_calls.at(0).output, "one");
  EXPECT_EQ(p.messages[2].role, Role::Assistant);
  EXPECT_EQ(p.messages[2].text, "");
  EXPECT_EQ(p.messages[2].tool_calls.at(0).output, "two again");
  EXPECT_EQ(p.skipped, 0u);
}

TEST(CodexRollout, ToolCallFields) {
  struct Case {
    const char* payload;
    ToolCallView call;
  };
  // Judging by the clipping test, the third value is the one-line preview and the fourth the raw
  // input: a non-string call_id gives an empty id, whitespace runs collapse in the preview, an
  // action without a name gives "exec", and a missing input leaves the input empty.
  const Case cases[] = {
      {R"("type":"function_call","call_id":"a","name":"shell","arguments":"{\"command\":\"ls -la\"}")",
       {"a", "shell", "ls -la", "{\"command\":\"ls -la\"}", std::nullopt, std::nullopt, false}},
      {R"("type":"local_shell_call","id":"b","action":{"type":"exec","command":["ls"]})",
       {"b", "exec", "{\"command\":[\"ls\"],\"type\":\"exec\"}", "{\"command\":[\"ls\"],\"type\":\"exec\"}",
        std::nullopt, std::nullopt, false}},
      {R"("type":"custom_tool_call","call_id":7,"id":"c","name":"","input":"*** Begin   Patch\n")",
       {"", "", "*** Begin Patch", "*** Begin   Patch\n", std::nullopt, std::nullopt, false}},
      {R"("type":"function_call","arguments":7,"input":"x","action":{"k":1})",
       {"", "exec", "x", "x", std::nullopt, std::nullopt, false}},
      {R"("type":"function_call","name":"noop")", {"", "noop", "", std::nullopt, std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    const auto p = parse_lines({std::string(R"({"type":"response_item","payload":{)") + c.payload + "}}"});
    ASSERT_EQ(p.messages.size(), 1u) << c.payload;
    EXPECT_EQ(p.messages[0].tool_calls, std::vector<ToolCallView>{c.call}) << c.payload;
  }
}

// Input and output are cut at 16384 characters and marked; the preview keeps 200 characters and an
// ellipsis.
TEST(CodexRollout, LongToolTextIsClipped) {
  const std::string big(20000, 'x');
  const auto p =
      parse_lines({item({{"type", "function_call"}, {"call_id", "a"}, {"arguments", big}}), output_item("a", big)});
  const auto& call = p.messages.at(0).tool_calls.at(0);
  EXPECT_EQ(call.input, std::string(16384, 'x') + "\n\u2026 (truncated)");
  EXPECT_EQ(call.output, call.input);
  EXPECT_EQ(call.input_preview, std::string(200, 'x') + "\u2026");
}

// Trace: c1 opens assistant message 1, and the first reasoning joins it. The second reasoning does
// not join again and becomes message 2 with empty text, "a" is message 3, and the last reasoning
// follows text, so it stands alone as a Text message 4.
TEST(CodexRollout, ReasoningBecomesThinking) {
  // After a message holding only calls it joins that message; after text it stands alone.
  auto p = parse_lines({user_item("q"), call_item("c1"), kReasoning, kReasoning, assistant_item("a"), kReasoning});
  ASSERT_EQ(p.messages.size(), 5u);
  EXPECT_EQ(p.messages[1].thinking, "hmm");
  EXPECT_EQ(p.messages[2].thinking, "hmm");
  EXPECT_EQ(p.messages[2].text, "");
  EXPECT_EQ(p.messages[4].thinking, "hmm");
  EXPECT_EQ(p.messages[4].kind, MessageKind::Text);

  // Non-string summary texts are passed over and the rest are joined with a blank line; a
  // reasoning left with no text adds no message.
  p = parse_lines(
      {R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":"a"},{"text":1},{"text":"b"}]}})",
       R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":null}]}})"});
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].thinking, "a\n\nb");
}

// The review action directly followed by its finished review becomes the rendered review, with the
// assistant role.
TEST(CodexRollout, ReviewResultsAreReplacedByTheFinishedReview) {
  auto p = parse_lines({user_item("check my patch"), kReviewAction, kReviewDone});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"check my patch", kNoFindings}));
  EXPECT_EQ(p.messages[1].role, Role::Assistant);

  // Something in between: the review is added after it.
  p = parse_lines({kReviewAction, assistant_item("more"), kReviewDone});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"1 issue", "more", kNoFindings}));

  // A review equal to the last assistant text is not shown twice; nothing is pending then.
  p = parse_lines({assistant_item("{\"findings\":[]}"), kReviewDone, kReviewDone});
  EXPECT_EQ(texts(p), (std::vector<std::string>{kNoFindings}));

  // A call made while the results were shown keeps its place and its output.
  p = parse_lines({kReviewAction, call_item("c1"), kReviewDone, output_item("c1", "done")});
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].text, kNoFindings);
  EXPECT_EQ(p.messages[0].tool_calls.at(0).output, "done");

  // Images sent with the review results stay, after the rendered review.
  const std::string action_with_image = item(message(
      "user", Json::array({text_part("<user_action><action>review</action><results>1 issue</results></user_action>"),
                           image_part()})));
  p = parse_lines({action_with_image, call_item("c1"), kReviewDone});
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].text, kNoFindings);
  EXPECT_EQ(p.messages[0].tool_calls.size(), 1u);
  ASSERT_EQ(p.messages[0].images.size(), 1u);
  EXPECT_EQ(p.messages[0].images[0].media_type, "image/png");
  // The image's offset equals the rendered review's length, so it sits after the text.
  EXPECT_EQ(p.messages[0].images[0].text_offset, std::string(kNoFindings).size());

  // A review event without a rendering changes nothing.
  p = parse_lines({kReviewAction, review_done({{"type", "ExitedReviewMode"}, {"review_output", Json::object()}}),
                   review_done({{"type", "Other"}, {"review_output", {{"findings", Json::array()}}}})});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"1 issue"}));

  // In the event list, a review user action and a review object read the same way.
  p = parse_lines({event("user_message", "<user_action><action>review</action><results>r</results>"),
                   event("agent_message", "{\"findings\":[]}")});
  EXPECT_EQ(texts(p), (std::vector<std::string>{"r", kNoFindings}));
  EXPECT_EQ(p.messages[0].role, Role::Assistant);
}

// The last usable total wins: 9223372036854775808 is one past the largest int64, and it is ignored
// along with a fraction, null and negatives; a null info leaves 0.
TEST(CodexRollout, TokenCountTakesTheLastTotal) {
  const auto tokens = [](const std::string& total) {
    const Json usage = {{"total_token_usage", {{"total_tokens", Json::parse(total)}}}};
    return event_msg({{"type", "token_count"}, {"info", usage}});
  };
  EXPECT_EQ(parse_lines({tokens("100"), tokens("250")}).tokens, 250);
  EXPECT_EQ(parse_lines({tokens("100"), tokens("9223372036854775808"), tokens("1.5"), tokens("null")}).tokens, 100);
  EXPECT_EQ(parse_lines({event_msg({{"type", "token_count"}, {"info", nullptr}})}).tokens, 0);
  EXPECT_EQ(parse_lines({tokens("100"), tokens("-5")}).tokens, 100);  // a negative count is absent
}

// The huge numbers, the far-future string, 5 and -1 are all rejected; created and updated come
// from the two remaining string times, converted to milliseconds.
TEST(CodexRollout, ImplausibleTimesAreNotSessionTimes) {
  const auto at = [](const std::string& ts) {
    return R"({"timestamp":)" + ts + R"(,"type":"turn_context","payload":{"cwd":"/a"}})";
  };
  const auto p = parse_lines({at("1e300"), at("1735689600000000000"), at("\"2999-01-01T00:00:00Z\""), at("5"),
                              at("\"2025-01-01T00:00:05Z\""), at("\"2025-01-01T00:00:09Z\""), at("-1")});
  EXPECT_EQ(p.created, 1735689605000);
  EXPECT_EQ(p.updated, 1735689609000);
}

// cwd comes from the first session_meta, even though a turn_context came earlier and a later
// session_meta names another path. The branch "" is kept as a value, not turned into none. The
// model is the last non-blank one, so blank names, including one made of a no-break space and a
// newline, are ignored. The numeric timestamp does not set created, and unparsable timestamps are
// not counted as skipped.
TEST(CodexRollout, SessionFacts) {
  const auto p = parse_lines({
      R"({"timestamp":"2025-01-01T00:00:05Z","type":"turn_context","payload":{"cwd":"/early","model":"m1"}})",
      R"({"timestamp":1735689600,"type":"session_meta",)"
      R"("payload":{"cwd":"/app","originator":"codex_exec","git":{"branch":""}}})",
      R"({"timestamp":"2025-01-01T00:00:09Z","type":"session_meta",)"
      R"("payload":{"cwd":"/x","originator":"o","git":{"branch":"b"}}})",
      R"({"timestamp":"bad","type":"turn_context","payload":{"cwd":"/late","model":"m2"}})",
      R"({"timestamp":"bad","type":"turn_context","payload":{"model":""}})",  // names no model
      R"({"timestamp":"bad","type":"turn_context","payload":{"model":"   "}})",
      R"({"timestamp":"bad","type":"turn_context","payload":{"model":"\u00a0\n"}})",
  });
  EXPECT_EQ(p.cwd, "/app");
  EXPECT_EQ(p.source, "exec");
  EXPECT_EQ(p.git_branch, "");
  EXPECT_EQ(p.model, "m2");
  EXPECT_EQ(p.created, 1735689605000);
  EXPECT_EQ(p.updated, 1735689609000);
  EXPECT_EQ(p.skipped, 0u);
  EXPECT_EQ(parse_lines({R"({"timestamp":"bad","type":"turn_context","payload":{"model":"   "}})"}).model, std::nullopt);
}

// Known originators map to fixed labels, unknown ones pass through as they are, and "" gives none.
TEST(CodexRollout, SourceLabels) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"codex-tui", "CLI"},
      {"codex_cli_rs", "CLI"},
      {"codex_exec", "exec"},
      {"codex_vscode", "IDE extension"},
      {"codex_work_desktop", "Codex Desktop"},
      {"", std::nullopt},
      {"my_tool", "my_tool"},
  };
  for (const auto& [originator, label] : cases) EXPECT_EQ(source_label(originator), label) << originator;
}

TEST(CodexRollout, WhatCountsAsSkipped) {
  struct Case {
    const char* line;
    uint32_t skipped;
  };
  // Broken JSON, a non-object line, a missing or non-string outer type, an unknown outer type, or
  // a missing payload where one is needed count as skipped. Known types without a payload, unknown
  // payload types and blank lines do not.
  const Case cases[] = {
      {"{not json", 1},
      {R"({"payload":{}})", 1},
      {R"({"type":7,"payload":{}})", 1},
      {R"({"type":"mystery","payload":{}})", 1},
      {"[1,2]", 1},
      {R"({"type":"response_item"})", 1},
      {R"({"type":"event_msg","payload":null})", 1},
      {R"({"type":"session_meta"})", 1},
      {R"({"type":"turn_context"})", 1},
      {R"({"type":"compacted"})", 0},
      {R"({"type":"world_state"})", 0},
      {R"({"type":"response_item","payload":{"type":5}})", 0},
      {R"({"type":"response_item","payload":{"type":"web_search_call"}})", 0},
      {R"({"type":"event_msg","payload":{"type":"task_started"}})", 0},
      {"   ", 0},
  };
  for (const auto& c : cases) {
    const auto p = parse_lines({c.line});
    EXPECT_EQ(p.skipped, c.skipped) << c.line;
    EXPECT_TRUE(p.messages.empty()) << c.line;
  }
  // Nesting 200 arrays deep makes the whole line count as skipped instead of producing a message.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(
      parse_lines({R"({"type":"response_item","payload":{"type":"message","role":"user","content":)" + deep + "}}"})
          .skipped,
      1u);
}

// A compacted record becomes a System message of kind CompactSummary with fixed text, timed from
// the record in milliseconds.
TEST(CodexRollout, CompactionMarker) {
  const auto p = parse_lines({R"({"timestamp":"2025-01-01T00:00:00Z","type":"compacted","payload":{"message":"x"}})"});
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].role, Role::System);
  EXPECT_EQ(p.messages[0].kind, MessageKind::CompactSummary);
  EXPECT_EQ(p.messages[0].text, "\u2500\u2500 Context compacted \u2500\u2500");
  EXPECT_EQ(p.messages[0].timestamp, 1735689600000);
}

// A message without a role becomes System/Meta. Long text is cut at 32768 characters and flagged
// truncated. Plain strings in a content array are accepted, trimmed and joined with a blank line.
// An empty content array adds no message, which gives four messages from five items.
TEST(CodexRollout, MessageRolesAndLimits) {
  const std::string big(40000, 'y');
  const auto p = parse_lines({
      item({{"type", "message"}, {"content", "no role"}}),
      item(message("developer", big)),
      assistant_item(big),
      item(message("user", Json::array({" a ", {{"type", "text"}, {"text", "b"}}}))),
      item(message("user", Json::array())),
  });
  ASSERT_EQ(p.messages.size(), 4u);
  EXPECT_EQ(p.messages[0].role, Role::System);
  EXPECT_EQ(p.messages[0].kind, MessageKind::Meta);
  EXPECT_EQ(p.messages[1].text, std::string(32768, 'y') + "\n\u2026 (truncated)");
  EXPECT_TRUE(p.messages[1].truncated);
  EXPECT_EQ(p.messages[2].text, p.messages[1].text);
  EXPECT_TRUE(p.messages[2].truncated);
  EXPECT_EQ(p.messages[3].text, "a\n\nb");
  EXPECT_FALSE(p.messages[3].truncated);
}

// With "## My request:" only what follows is kept; a preamble without it leaves ""; image markers
// are removed; the result is trimmed.
TEST(CodexRollout, UserTextIsCleaned) {
  EXPECT_EQ(clean_user_text("# Files pasted by the user\n\n## a.ts\n\n## My request:\n  explain  "), "explain");
  EXPECT_EQ(clean_user_text("# Files pasted by the user\n\nonly files"), "");
  EXPECT_EQ(clean_user_text("see <image name=[Image #1] path=/t/a.png>a</image>\n"), "see");
  EXPECT_EQ(clean_user_text("  plain  "), "plain");
}

// With images on, the marker is removed and the image's offset 4 is the length of "look". With
// images off, the marker's inner text stays as its own part and no image is kept.
TEST(CodexRollout, ImagesOnAndOff) {
  const std::string line = item(message(
      "user", Json::array({text_part("look <image name=[Image #1] path=/t/a.png>[image]</image>"), image_part()})));
  auto on = parse_lines({line}, Images::On);
  ASSERT_EQ(on.messages.size(), 1u);
  EXPECT_EQ(on.messages[0].text, "look");
  ASSERT_EQ(on.messages[0].images.size(), 1u);
  EXPECT_EQ(on.messages[0].images[0].media_type, "image/png");
  EXPECT_EQ(on.messages[0].images[0].text_offset, 4u);

  auto off = parse_lines({line}, Images::Off);
  EXPECT_EQ(off.messages.at(0).text, "look\n\n[image]");
  EXPECT_TRUE(off.messages[0].images.empty());

  // An image alone is worth showing: the event list is not used.
  const std::string image_only = item(message("user", Json::array({image_part()})));
  on = parse_lines({image_only, event("user_message", "text")});
  ASSERT_EQ(on.messages.size(), 1u);
  EXPECT_EQ(on.messages[0].images.size(), 1u);

  // An image in a tool output lands at the end of the message holding the call.
  on = parse_lines(
      {assistant_item("shot"), call_item("c"), output_item("c", Json::array({text_part("ok"), image_part()}))});
  ASSERT_EQ(on.messages.size(), 1u);
  EXPECT_EQ(on.messages[0].tool_calls.at(0).output, "ok");
  ASSERT_EQ(on.messages[0].images.size(), 1u);
  EXPECT_EQ(on.messages[0].images[0].text_offset, 4u);
}

// Paths keep their raw bytes, so the archived folder is matched on bytes and whole
// components.
TEST(CodexBuildMeta, ArchivedWhenTheArchivedFolderHoldsTheFile) {
  struct Case {
    const char* name;
    std::string archived_dir, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"inside", "/h/archived_sessions", "/h/archived_sessions/2025/rollout-a.jsonl", true},
      {"a folder name that is not UTF-8", "/h/arch\xffived", "/h/arch\xffived/rollout-a.jsonl", true},
      {"a sibling sharing the name's start", "/h/archived_sessions", "/h/archived_sessions2/rollout-a.jsonl", false},
      {"the sessions folder", "/h/archived_sessions", "/h/sessions/rollout-a.jsonl", false},
  };
  for (const auto& c : cases) {
    // An empty CodexParse isolates the path test; only the path and archived_dir vary.
    const SessionFileRef ref{"a", c.path, 1741000000000, 42, AgentId::Codex};
    EXPECT_EQ(build_meta(ref, CodexParse{}, c.archived_dir).archived, c.want) << c.name;
  }
}

// Nothing is created in the new temporary folder, so opening fails and Error is thrown instead of
// an empty parse being returned.
TEST(CodexRollout, UnopenableFileFails) {
  fs::TempDir dir;
  EXPECT_THROW(parse_rollout(dir / "missing.jsonl", Images::Off), Error);
}

}  // namespace
}  // namespace lirn::codex
