/*
 * Tests parse_claude_jsonl by writing JSON records to a temporary JSONL file and checking the
 * ParseResult. The cases cover merging assistant records by message id, token totals, tool results
 * filling earlier calls, image placement and clipping, kinds and titles, sidechains, system
 * records, timestamps and rows of abandoned branches. The user and assistant helpers merge `extra`
 * into the record's top level, so fields such as uuid, timestamp or isMeta sit beside "message".
 */
#include "lirn/adapters/claude/parse.hpp"

#include <gtest/gtest.h>

#include "lirn/util/base64.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/jsonl_file.hpp"
#include "tests/support/tiny_png.hpp"

namespace lirn::claude {
namespace {

using testing::kPng;

// Parses with the default Purpose::Display, so tool calls go through the full display path.
ParseResult parse_records(const std::vector<Json>& records, Sidechains sidechains = Sidechains::Drop,
                          Images images = Images::Off) {
  return testing::parse_temp_file("s.jsonl", testing::jsonl_text(records), [&](const std::string& path) {
    return parse_claude_jsonl(path, sidechains, images);
  });
}

Json user(Json content, Json extra = Json::object()) {
  Json rec = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  rec.update(extra);
  return rec;
}

Json assistant(Json message, Json extra = Json::object()) {
  message["role"] = "assistant";
  Json rec = {{"type", "assistant"}, {"message", std::move(message)}};
  rec.update(extra);
  return rec;
}

Json text_part(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

// Cache reads are passed in but are not added to tokens, as the usage case below shows.
Json usage(int64_t in, int64_t out, int64_t created = 0, int64_t read = 0) {
  return {{"input_tokens", in}, {"output_tokens", out}, {"cache_creation_input_tokens", created},
          {"cache_read_input_tokens", read}};
}

// A record without an id continues the open assistant message, and that message takes the first id
// it sees, so the first three records form one message joined by blank lines. The whitespace-only
// thinking part of Y is dropped, while " why " keeps its spaces.
TEST(ClaudeParse, AssistantRecordsContinueByMessageId) {
  const auto r = parse_records({
      assistant({{"content", Json::array({text_part("no id yet")})}}, {{"timestamp", 1740000000}}),
      assistant({{"id", "X"}, {"content", Json::array({text_part("takes X")})}}, {{"timestamp", 1740000001}}),
      assistant({{"content", Json::array({text_part("still X")})}}),
      assistant({{"id", "Y"}, {"content", "new message"}}, {{"timestamp", 1740000002}}),
      assistant({{"id", "Y"}, {"content", Json::array({{{"type", "thinking"}, {"thinking", " why "}},
                                                         {{"type", "thinking"}, {"thinking", "  "}}})}}),
  });
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].text, "no id yet\n\ntakes X\n\nstill X");
  // The time is given in seconds and comes back multiplied by 1000.
  EXPECT_EQ(r.messages[0].timestamp, 1740000000000);  // the first record's time stays
  EXPECT_EQ(r.messages[1].text, "new message");
  EXPECT_EQ(r.messages[1].thinking, " why ");
  EXPECT_EQ(r.messages[1].seq, 1);
}

// A user record closes the open assistant message even when it has no "message" member, so the
// second X record starts a new message instead of joining the first.
TEST(ClaudeParse, UserRecordEndsTheAssistantMessageEvenWithoutMessage) {
  const auto r = parse_records({
      assistant({{"id", "X"}, {"content", "part one"}}),
      Json{{"type", "user"}},
      assistant({{"id", "X"}, {"content", "part two"}}),
      Json{{"type", "assistant"}},  // no message: ignored, not counted
  });
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].text, "part two");
  EXPECT_EQ(r.skipped, 0u);
}

// Per message, tokens are input + output + cache creation. A counts 10 + 5 + 100 = 115 once across
// its three records. B takes its last record, 1 + 40 = 41. The id-less c and d add 2 + 3 = 5,
// though they merge into one message. C's double, out-of-range unsigned and string each count 0,
// and C has no content, so it makes no message. The four messages are A, B, q and c+d.
TEST(ClaudeParse, UsageOfEachMessageCountsOnce) {
  const auto r = parse_records({
      assistant({{"id", "A"}, {"usage", usage(10, 5, 100, 1000)}, {"content", Json::array({{{"type", "thinking"}, {"thinking", "t"}}})}}),
      assistant({{"id", "A"}, {"usage", usage(10, 5, 100, 1000)}, {"content", Json::array({text_part("x")})}}),
      assistant({{"id", "A"}, {"usage", usage(10, 5, 100, 1000)},
                 {"content", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})}}),
      // A streamed message whose output count grows: the final figure counts.
      assistant({{"id", "B"}, {"usage", usage(1, 1)}, {"content", "b"}}),
      assistant({{"id", "B"}, {"usage", usage(1, 40)}, {"content", "b2"}}),
      // Records without an id count on their own.
      user("q"),
      assistant({{"usage", usage(2, 0)}, {"content", "c"}}),
      assistant({{"usage", usage(3, 0)}, {"content", "d"}}),
      // Values that are not signed 64-bit integers count 0.
      assistant({{"id", "C"}, {"usage", {{"input_tokens", 1.5}, {"output_tokens", 18446744073709551615ULL}, {"cache_creation_input_tokens", "7"}}}}),
  });
  EXPECT_EQ(r.tokens, 115 + 41 + 5);
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].tool_calls.size(), 1u);
  EXPECT_EQ(r.messages[0].thinking, "t");
}

// Results match calls of earlier messages by tool_use_id, and a result with an unknown id is
// dropped. Array content is joined by newlines, giving "two\n42". The later t1 result replaces the
// output.
TEST(ClaudeParse, ToolResultsFillTheirCalls) {
  const auto r = parse_records({
      assistant({{"id", "A"}, {"content", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "make"}}}},
                                                       {{"type", "tool_use"}, {"id", "t2"}}})}}),
      user(Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", true}, {"content", std::string(20000, 'e')}},
                        {{"type", "tool_result"}, {"tool_use_id", "nope"}, {"content", "dropped"}},
                        {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", Json::array({text_part("two"), 42})}}})),
      // A later result never clears the error flag.
      user(Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", false}, {"content", "again"}}})),
  });
  ASSERT_EQ(r.messages.size(), 1u);  // results alone make no user message
  const auto& calls = r.messages[0].tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].output, "again");
  EXPECT_TRUE(calls[0].is_error);
  EXPECT_EQ(calls[0].input_preview, "make");
  // A call without a name shows as "tool", and a call without input has none.
  EXPECT_EQ(calls[1].name, "tool");
  EXPECT_EQ(calls[1].input, std::nullopt);
  EXPECT_EQ(calls[1].output, "two\n42");
  EXPECT_FALSE(calls[1].is_error);

  // Output is clipped to 16384 bytes plus the marker; here no later result replaces the clipped
  // one.
  const auto clipped = parse_records({
      assistant({{"id", "A"}, {"content", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}}})}}),
      user(Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", std::string(20000, 'e')}}})),
  });
  EXPECT_EQ(clipped.messages[0].tool_calls[0].output, std::string(16384, 'e') + "\n\u2026 (truncated)");
}

// With images on, the tool result's image joins the assistant message at offset 4, the end of
// "shot", and the output keeps only "taken". The user image sits at offset 13, the length of "what
// is this?". With images off, each image becomes "[image]": after a newline in tool output, and
// after a blank line in message text.
TEST(ClaudeParse, ToolResultImagesJoinTheAssistantMessage) {
  const std::string png64 = base64::encode(kPng, base64::Alphabet::Standard, base64::Padding::Required);
  const Json image = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png64}}}};
  const std::vector<Json> records = {
      assistant({{"id", "A"}, {"content", Json::array({text_part("shot"), {{"type", "tool_use"}, {"id", "t1"}, {"name", "Screenshot"}}})}}),
      user(Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", Json::array({text_part("taken"), image})}}})),
      user(Json::array({text_part("what is this?"), image})),
  };
  const auto on = parse_records(records, Sidechains::Drop, Images::On);
  ASSERT_EQ(on.messages.size(), 2u);
  ASSERT_EQ(on.messages[0].images.size(), 1u);
  EXPECT_EQ(on.messages[0].images[0].text_offset, 4u);
  EXPECT_EQ(on.messages[0].tool_calls[0].output, "taken");
  EXPECT_EQ(on.messages[1].text, "what is this?");
  ASSERT_EQ(on.messages[1].images.size(), 1u);
  EXPECT_EQ(on.messages[1].images[0].data, kPng);
  EXPECT_EQ(on.messages[1].images[0].text_offset, 13u);

  const auto off = parse_records(records, Sidechains::Drop, Images::Off);
  EXPECT_TRUE(off.messages[0].images.empty());
  EXPECT_EQ(off.messages[0].tool_calls[0].output, "taken\n[image]");
  EXPECT_EQ(off.messages[1].text, "what is this?\n\n[image]");
}

// The text is 32767 'a' followed by the two-byte é. The clip keeps exactly the 'a's and does not
// split é, and the image is placed at the end of the clipped text, after the marker.
TEST(ClaudeParse, LongUserTextIsClippedWithItsImagesInside) {
  const std::string png64 = base64::encode(kPng, base64::Alphabet::Standard, base64::Padding::Required);
  std::string long_text(32767, 'a');
  long_text += "\u00e9tail";
  const auto r = parse_records(
      {user(Json::array({text_part(long_text), {{"type", "image"}, {"source", {{"media_type", "image/png"}, {"data", png64}}}}}))},
      Sidechains::Drop, Images::On);
  ASSERT_EQ(r.messages.size(), 1u);
  const auto& m = r.messages[0];
  EXPECT_TRUE(m.truncated);
  EXPECT_EQ(m.text, std::string(32767, 'a') + "\n\u2026 (truncated)");
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].text_offset, m.text.size());
}

// Text in environment_context tags and isMeta records are Meta, isCompactSummary wins over isMeta,
// and blank text makes no message. With no plain user text, the title is "Untitled".
TEST(ClaudeParse, KindsAndTitles) {
  auto r = parse_records({
      user("<environment_context>x</environment_context>"),
      user("typed but marked", {{"isMeta", true}}),
      user("summary of before", {{"isCompactSummary", true}, {"isMeta", true}}),
      user("   "),
  });
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].kind, MessageKind::Meta);
  EXPECT_EQ(r.messages[1].kind, MessageKind::Meta);
  EXPECT_EQ(r.messages[2].kind, MessageKind::CompactSummary);
  EXPECT_EQ(r.title, "Untitled");

  r = parse_records({
      user("<system-reminder>only a reminder</system-reminder>"),
      user("  Fix   the build  "),
      user("second question"),
  });
  EXPECT_EQ(r.messages[0].kind, MessageKind::Meta);
  // Message text is trimmed at its ends only, while the title also collapses inner runs of spaces.
  EXPECT_EQ(r.messages[1].text, "Fix   the build");
  EXPECT_EQ(r.title, "Fix the build");

  // The last non-blank custom title wins over the user text, and the blank one is ignored.
  r = parse_records({
      user("question"),
      Json{{"type", "custom-title"}, {"customTitle", "First name"}},
      Json{{"type", "custom-title"}, {"customTitle", "   "}},
      Json{{"type", "custom-title"}, {"customTitle", std::string(100, 'n')}},
  });
  EXPECT_EQ(r.title, std::string(100, 'n'));  // a stored title is used as stored
}

// The dropped sidechain record still supplies the cwd (the main record's is empty) and the branch
// (the later blank one does not replace it), and its 11:00 time sets updated. Keep turns it into a
// third message.
TEST(ClaudeParse, SidechainRecordsOnlySupplyCwdBranchAndTime) {
  const std::vector<Json> records = {
      user("main question", {{"cwd", ""}, {"timestamp", "2025-03-01T10:00:00Z"}}),
      user("side", {{"isSidechain", true}, {"cwd", "/side"}, {"gitBranch", "side-branch"},
                    {"timestamp", "2025-03-01T11:00:00Z"}}),
      user("later", {{"cwd", "/main"}, {"gitBranch", ""}}),
  };
  const auto dropped = parse_records(records);
  ASSERT_EQ(dropped.messages.size(), 2u);
  EXPECT_EQ(dropped.cwd, "/side");
  EXPECT_EQ(dropped.git_branch, "side-branch");
  EXPECT_EQ(dropped.created, 1740823200000);
  EXPECT_EQ(dropped.updated, 1740826800000);
  EXPECT_EQ(dropped.skipped, 0u);
  EXPECT_EQ(parse_records(records, Sidechains::Keep).messages.size(), 3u);
}

TEST(ClaudeParse, FirstNonEmptyCwdWins) {
  const auto r = parse_records({user("a", {{"cwd", ""}}), user("b", {{"cwd", "/second"}}), user("c", {{"cwd", "/third"}})});
  EXPECT_EQ(r.cwd, "/second");
}

// A compact_boundary becomes a System divider of kind CompactSummary, with its time in
// milliseconds. Other content becomes Meta, clipped at 16384 bytes. Empty content, or no content
// at all, makes no message.
TEST(ClaudeParse, SystemRecords) {
  const auto r = parse_records({
      assistant({{"id", "A"}, {"content", "before"}}),
      Json{{"type", "system"}, {"subtype", "compact_boundary"}, {"timestamp", 1740000005}},
      Json{{"type", "system"}, {"content", std::string(20000, 's')}},
      Json{{"type", "system"}, {"content", ""}},
      Json{{"type", "system"}, {"subtype", "info"}},
  });
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].role, Role::Assistant);
  EXPECT_EQ(r.messages[1].role, Role::System);
  EXPECT_EQ(r.messages[1].kind, MessageKind::CompactSummary);
  EXPECT_EQ(r.messages[1].text, "\u2500\u2500 Context compacted \u2500\u2500");
  EXPECT_EQ(r.messages[1].timestamp, 1740000005000);
  EXPECT_EQ(r.messages[2].kind, MessageKind::Meta);
  EXPECT_TRUE(r.messages[2].truncated);
  EXPECT_EQ(r.messages[2].text.size(), 16384u + std::string("\n\u2026 (truncated)").size());
}

// "<synthetic>" and whitespace-only models, the ideographic space included, count as absent for
// each message and for the session.
TEST(ClaudeParse, SyntheticAndBlankModelsAreIgnored) {
  const auto r = parse_records({
      assistant({{"id", "A"}, {"model", "claude-opus-4"}, {"content", "real"}}),
      assistant({{"id", "B"}, {"model", "<synthetic>"}, {"content", "canned"}}),
      assistant({{"id", "C"}, {"model", "   "}, {"content", "spaces"}}),
      assistant({{"id", "D"}, {"model", "\u3000\t"}, {"content", "wide space"}}),
  });
  EXPECT_EQ(r.model, "claude-opus-4");
  EXPECT_EQ(r.messages[0].model, "claude-opus-4");
  EXPECT_EQ(r.messages[1].model, std::nullopt);
  EXPECT_EQ(r.messages[2].model, std::nullopt);
  EXPECT_EQ(r.messages[3].model, std::nullopt);
  EXPECT_EQ(parse_records({assistant({{"id", "A"}, {"model", "   "}, {"content", "x"}})}).model, std::nullopt);
}

TEST(ClaudeParse, EmptyAssistantMessagesAreDropped) {
  const auto r = parse_records({
      assistant({{"id", "A"}, {"content", Json::array({text_part("  ")})}}),
      assistant({{"id", "B"}, {"content", Json::array({{{"type", "redacted"}}})}}),
  });
  EXPECT_TRUE(r.messages.empty());
}

// None of these fourteen records yields a message or a time, and four of them count as skipped.
TEST(ClaudeParse, RecordTypes) {
  const auto r = parse_records({
      Json{{"type", "mode"}}, Json{{"type", "summary"}}, Json{{"type", "pr-link"}}, Json{{"type", "frame-link"}},
      Json{{"type", "attachment"}}, Json{{"type", "last-prompt"}}, Json{{"type", "queue-operation"}},
      Json{{"type", "permission-mode"}}, Json{{"type", "file-history-delta"}}, Json{{"type", "file-history-snapshot"}},
      Json{{"type", "progress"}}, Json{{"type", 7}}, Json{{"no", "type"}}, Json::array({1})});
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(r.skipped, 4u);
  EXPECT_EQ(r.created, 0);
}

// Implausible times stay out of created and updated, yet their messages are kept; only the last
// two times, five minutes apart, set the range.
TEST(ClaudeParse, ImplausibleTimesAreNotSessionTimes) {
  const auto r = parse_records({
      user("a", {{"timestamp", 1e300}}),
      user("b", {{"timestamp", 1740823200000000000}}),  // nanoseconds
      user("c", {{"timestamp", "2999-01-01T00:00:00Z"}}),
      user("d", {{"timestamp", 5}}),
      user("e", {{"timestamp", "2025-03-01T10:00:00Z"}}),
      user("f", {{"timestamp", "2025-03-01T10:05:00Z"}}),
  });
  EXPECT_EQ(r.created, 1740823200000);
  EXPECT_EQ(r.updated, 1740823500000);
  EXPECT_EQ(r.messages.size(), 6u);
}

// Negative counts become 0: A gives 0 + 5 + 0 = 5 and B gives 10 + 0 = 10, for a total of 15.
TEST(ClaudeParse, NegativeTokenCountsCountAsAbsent) {
  const auto r = parse_records({
      assistant({{"id", "A"}, {"usage", usage(-1000, 5, -7)}, {"content", "x"}}),
      assistant({{"id", "B"}, {"usage", usage(10, -1)}, {"content", "y"}}),
  });
  EXPECT_EQ(r.tokens, 15);
}

// Only the record whose data type is not a string counts as skipped.
TEST(ClaudeParse, ProgressRecordsAreBookkeeping) {
  const auto r = parse_records({
      Json{{"type", "progress"}, {"data", {{"type", "hook_progress"}, {"hookEvent", "PreToolUse"}}}},
      Json{{"type", "progress"}, {"data", {{"type", "bash_progress"}}}},
      Json{{"type", "progress"}, {"data", {{"type", 3}}}},
  });
  EXPECT_EQ(r.skipped, 1u);
}

// A tool result written on an abandoned branch must not replace what the kept one saw.
TEST(ClaudeParse, ToolResultsOfAbandonedRowsAreDropped) {
  const Json call = Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}});
  const auto result = [](const char* text) {
    return Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", text}}});
  };
  // r1 and r2 both answer a1, but a2 continues from r1, so r2 is off the shown path and its output
  // never reaches the call. The messages stay numbered 0, 1 and 2.
  const auto r = parse_records({
      user("list files", {{"uuid", "u1"}, {"parentUuid", nullptr}}),
      assistant({{"id", "A"}, {"content", call}}, {{"uuid", "a1"}, {"parentUuid", "u1"}}),
      user(result("kept output"), {{"uuid", "r1"}, {"parentUuid", "a1"}}),
      user(result("abandoned output"), {{"uuid", "r2"}, {"parentUuid", "a1"}}),
      assistant({{"id", "B"}, {"content", "Two files."}}, {{"uuid", "a2"}, {"parentUuid", "r1"}}),
  });
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[1].tool_calls.at(0).output, "kept output");
  EXPECT_EQ(r.messages[2].seq, 2);
}

// The error message is the system's text alone, without the path.
TEST(ClaudeParse, MissingFileFailsWithTheSystemText) {
  try {
    parse_claude_jsonl("/nonexistent/lirn/s.jsonl", Sidechains::Drop, Images::Off);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

}  // namespace
}  // namespace lirn::claude
