/*
 * Drives the update parser with JSONL built in a temporary folder, covering run merging, tool call
 * updates, images, unusable timestamps, summary fields and the metadata fallbacks.
 */
#include "lirn/adapters/grok/parse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::grok {
namespace {

// The timestamp is inserted verbatim, so callers can pass numbers or quoted strings.
std::string line(std::string_view update, std::string_view ts = "0") {
  return "{\"timestamp\":" + std::string(ts) + ",\"params\":{\"update\":" + std::string(update) + "}}\n";
}
// The text is inserted unescaped, so a caller's "\\n" arrives as the JSON escape for a newline.
std::string chunk(std::string_view kind, std::string_view text) {
  return line(R"({"sessionUpdate":")" + std::string(kind) + R"(","content":{"type":"text","text":")" +
              std::string(text) + "\"}}");
}

class GrokParseTest : public ::testing::Test {
 protected:
  ParseResult parse(const std::string& body, Images images = Images::Off) {
    const std::string path = fs::join(dir_.path(), "s/updates.jsonl");
    fs::write_file(path, body);
    return parse_grok_updates(path, images);
  }
  Summary summary(std::string_view json) {
    const std::string path = fs::join(dir_.path(), "s/updates.jsonl");
    fs::write_file(fs::join(dir_.path(), "s/summary.json"), json);
    std::vector<UnreadablePath> unreadable;
    auto out = read_summary(path, unreadable);
    EXPECT_TRUE(unreadable.empty());
    return out;
  }
  fs::TempDir dir_{"lirn-grok-"};
};

// The tool call joins the assistant text before it, while the one after the user chunk opens a
// new, text-less assistant message numbered 2.
TEST_F(GrokParseTest, ToolCallJoinsAssistantRunButStartsOneAfterUser) {
  const auto r = parse(chunk("agent_message_chunk", "Let me look") +
                       line(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"read","rawInput":{"path":"a"}})") +
                       chunk("user_message_chunk", "go on") +
                       line(R"({"sessionUpdate":"tool_call","toolCallId":"t2","rawInput":null})"));
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].text, "Let me look");
  ASSERT_EQ(r.messages[0].tool_calls.size(), 1u);
  EXPECT_EQ(r.messages[0].tool_calls[0].name, "read");
  EXPECT_EQ(r.messages[0].tool_calls[0].input_preview, "a");
  EXPECT_EQ(r.messages[1].role, Role::User);
  EXPECT_EQ(r.messages[2].role, Role::Assistant);
  EXPECT_EQ(r.messages[2].text, "");
  ASSERT_EQ(r.messages[2].tool_calls.size(), 1u);
  EXPECT_EQ(r.messages[2].tool_calls[0].name, "tool");
  EXPECT_EQ(r.messages[2].tool_calls[0].input, std::nullopt);
  EXPECT_EQ(r.messages[2].seq, 2);
}

// The second raw input ("rm") is ignored, the failed status reaches the call after its message was
// flushed, the empty content keeps "a.txt", and the update without an id is dropped without
// counting as skipped.
TEST_F(GrokParseTest, ToolUpdatesFillInputOutputAndErrors) {
  const auto r = parse(line(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"bash"})") +
                       line(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","rawInput":{"command":"ls"},)"
                            R"("content":[{"type":"text","text":"a.txt"}]})") +
                       line(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","rawInput":{"command":"rm"}})") +
                       chunk("user_message_chunk", "next") +
                       line(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","content":"")"
                            R"(})") +
                       line(R"({"sessionUpdate":"tool_call_update","status":"failed"})"));
  ASSERT_EQ(r.messages.size(), 2u);
  const auto& call = r.messages[0].tool_calls.at(0);
  EXPECT_EQ(call.input, "{\n  \"command\": \"ls\"\n}");
  EXPECT_EQ(call.input_preview, "ls");
  EXPECT_EQ(call.output, "a.txt");
  EXPECT_TRUE(call.is_error);
  EXPECT_EQ(r.skipped, 0u);
}

// Both blank assistant chunks vanish together, and the two thought chunks merge into one trimmed
// thinking text.
TEST_F(GrokParseTest, BlankRunsMakeNoMessageAndThinkingIsKept) {
  const auto r = parse(chunk("agent_message_chunk", "  ") + chunk("agent_message_chunk", "\\n") +
                       chunk("user_message_chunk", "hi") + chunk("agent_thought_chunk", " pon") +
                       chunk("agent_thought_chunk", "der "));
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].text, "hi");
  EXPECT_EQ(r.messages[1].text, "");
  EXPECT_EQ(r.messages[1].thinking, "ponder");
}

TEST_F(GrokParseTest, ImagesInChunksAreKeptWhenWanted) {
  const std::string img =
      line(R"({"sessionUpdate":"user_message_chunk","content":[{"type":"text","text":"see"},)"
           R"({"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="}]})");
  // The same record keeps its image only when images are on.
  EXPECT_EQ(parse(img, Images::On).messages.at(0).images.size(), 1u);
  EXPECT_TRUE(parse(img, Images::Off).messages.at(0).images.empty());
}

TEST_F(GrokParseTest, MissingFileFails) {
  EXPECT_THROW(parse_grok_updates(fs::join(dir_.path(), "none/updates.jsonl"), Images::Off), Error);
}

TEST_F(GrokParseTest, SummaryFields) {
  // A blank generated_title falls to session_summary, an empty head_branch becomes none, and an
  // unparsable updated_at stays 0.
  const auto s = summary(R"({"generated_title":" \t","session_summary":" Sum ","info":{"cwd":"/w"},)"
                         R"("git_remotes":["a","",3,"b"],"head_branch":"","current_model_id":"m",)"
                         R"("created_at":"2025-03-01T10:00:00Z","updated_at":"soon"})");
  EXPECT_EQ(s.title, " Sum ");
  EXPECT_EQ(s.cwd, "/w");
  EXPECT_EQ(s.git_remotes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.head_branch, std::nullopt);
  EXPECT_EQ(s.model, "m");
  EXPECT_EQ(s.created_at, 1740823200000);
  EXPECT_EQ(s.updated_at, 0);
  EXPECT_EQ(summary("{bad"), Summary{});
  EXPECT_EQ(summary(R"({"current_model_id":" \u3000 "})").model, std::nullopt);  // a blank model is none

  // Absent, nothing is said; there but unreadable (a folder in its place), it is named.
  const std::string updates = fs::join(dir_.path(), "t/updates.jsonl");
  std::vector<UnreadablePath> unreadable;
  EXPECT_EQ(read_summary(updates, unreadable), Summary{});
  EXPECT_TRUE(unreadable.empty());
  // A folder in place of summary.json is there but unreadable, so it is named while the summary
  // stays empty.
  ASSERT_EQ(::mkdir(fs::join(dir_.path(), "t").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(fs::join(dir_.path(), "t/summary.json").c_str(), 0755), 0);
  EXPECT_EQ(read_summary(updates, unreadable), Summary{});
  EXPECT_EQ(unreadable, (std::vector<UnreadablePath>{{fs::join(dir_.path(), "t/summary.json"), "not a regular file"}}));
}

// A damaged stamp must not sort its session first: it counts as unknown.
TEST_F(GrokParseTest, ImplausibleTimesCountAsUnknown) {
  // Values that are too large, or dates before the epoch, count as unknown, while 1741000000 reads
  // as seconds and becomes 1741000000000 ms.
  const auto r = parse(line(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"a"}})", "1e300") +
                       line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}})",
                            "1741000000000000000") +
                       line(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"c"}})",
                            "\"1969-07-20T20:17:00Z\"") +
                       line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"d"}})",
                            "1741000000"));
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].timestamp, std::nullopt);
  EXPECT_EQ(r.messages[1].timestamp, std::nullopt);
  EXPECT_EQ(r.messages[2].timestamp, std::nullopt);
  EXPECT_EQ(r.messages[3].timestamp, 1741000000000);
  // The epoch itself and a far-future date are also treated as unknown.
  const auto s = summary(R"({"created_at":"1970-01-01T00:00:00Z","updated_at":"2999-01-01T00:00:00Z"})");
  EXPECT_EQ(s.created_at, 0);
  EXPECT_EQ(s.updated_at, 0);
}

// With an empty summary the title comes from the first user message and the project is "Unknown
// project"; the messages carry no usable time, so both stamps come from the file reference.
TEST_F(GrokParseTest, MetaFallsBackToMessagesAndFileTime) {
  SessionFileRef ref{"s1", "/x/s1/updates.jsonl", 1741000000000, 10, AgentId::Grok};
  const auto r = parse(chunk("user_message_chunk", "Fix the build") + chunk("agent_message_chunk", "ok"));
  const auto meta = build_meta(ref, Summary{}, r.messages, "/g", GroupCtx{});
  EXPECT_EQ(meta.key, "grok:s1");
  EXPECT_EQ(meta.title, "Fix the build");
  EXPECT_EQ(meta.project_name, "Unknown project");
  EXPECT_EQ(meta.created_at, 1741000000000);
  EXPECT_EQ(meta.updated_at, 1741000000000);
  EXPECT_EQ(meta.message_count, 2);
  // With no messages and no summary title the title becomes "Untitled".
  EXPECT_EQ(build_meta(ref, Summary{}, {}, "/g", GroupCtx{}).title, "Untitled");
}

}  // namespace
}  // namespace lirn::grok
