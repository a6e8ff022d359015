/*
 * Checks the event-log reader against small logs written to disk: header fields, how events merge
 * into messages, how tool results reach their calls, how usage, model and title are taken, which
 * stamps count as plausible, clipping of long replies, stops on read errors, and the fallbacks of
 * build_meta. Most tests go through the fixture, which writes the text to a file in a temporary
 * directory and runs parse_dsh_log on it. Table-driven tests stream each case's name with a failed
 * expectation so the failing row can be identified.
 */
#include "lirn/adapters/dsh/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirn/adapters/dsh/log_testing.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::dsh {
namespace {

using testing::log_of;
using testing::zstd_compress;

// Gives each test its own temporary directory, so logs written by one test cannot be read by
// another.
class DshParseTest : public ::testing::Test {
 protected:
  // The file name picks the decoding: a name ending in ".zstd" is read through the decompressor,
  // anything else as plain text. Calls that keep the default name write over the same path, so a
  // loop of cases reuses one file.
  DshParse parse(const std::string& text, Images images = Images::On, const char* name = "session.jsonl") {
    const std::string path = dir_ / name;
    fs::write_file(path, text);
    return parse_dsh_log(path, images);
  }

  // Every log the fixture writes is placed under this directory.
  fs::TempDir dir_{"lirn-dsh-"};
};

// Covers the header rules. A cwd that is not a string, or a createdAt that is fractional or beyond
// int64 range, reads as "" or 0. The subagent mark comes from origin "subagent" or from a positive
// integer delegationDepth; zero, negative and string depths leave it off. A missing or non-string
// id, another event type or a non-object gives no header.
TEST(DshHeaderTest, ReadsHeaderFieldsAndSubagentMarks) {
  struct Case {
    const char* event;
    std::optional<DshHeader> want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"session","id":"a","cwd":"/p","createdAt":1700000000000})", DshHeader{"a", "/p", 1700000000000, false}},
      {R"({"type":"session","id":"a","cwd":7,"createdAt":1.5})", DshHeader{"a", "", 0, false}},
      {R"({"type":"session","id":"a","createdAt":18446744073709551615})", DshHeader{"a", "", 0, false}},
      {R"({"type":"session","id":"a","origin":"subagent"})", DshHeader{"a", "", 0, true}},
      {R"({"type":"session","id":"a","origin":"user","delegationDepth":1})", DshHeader{"a", "", 0, true}},
      {R"({"type":"session","id":"a","delegationDepth":0})", DshHeader{"a", "", 0, false}},
      {R"({"type":"session","id":"a","delegationDepth":-2})", DshHeader{"a", "", 0, false}},
      {R"({"type":"session","id":"a","delegationDepth":"3"})", DshHeader{"a", "", 0, false}},
      {R"({"type":"session","id":5})", std::nullopt},
      {R"({"type":"session"})", std::nullopt},
      {R"({"type":"user/message","id":"a"})", std::nullopt},
      {R"(["session"])", std::nullopt},
  };
  // The default, empty mended set is used here, so no id is blanked by the mend rule.
  for (const auto& c : cases) EXPECT_EQ(parse_header(Json::parse(c.event)), c.want) << c.event;
}

// Trace: the two assistant events form one message. Their text parts are trimmed (" one " becomes
// "one") and joined by a blank line. The whitespace-only reasoning part is dropped. The timestamp
// comes from the first event of the run and the model "m2" from the second. The last reply's empty
// model leaves that message without a model while p.model stays "m2".
TEST_F(DshParseTest, AssistantEventsMergeUntilTheNextUserMessage) {
  const auto p = parse(log_of({
      R"({"type":"user/message","time":1740000000010,"data":{"content":"first"}})",
      R"({"type":"assistant/message","time":1740000000020,"data":{"message":{"content":[{"type":"text","text":" one "},{"type":"reasoning","text":"think a"}]}}})",
      R"({"type":"assistant/message","time":1740000000030,"data":{"message":{"content":[{"type":"text","text":"two"},{"type":"reasoning","text":"think b"},{"type":"reasoning","text":"  "}],"source":{"model":"m2"}}}})",
      R"({"type":"user/message","time":1740000000040,"data":{"content":[{"type":"text","text":"second"}]}})",
      R"({"type":"assistant/message","time":1740000000050,"data":{"message":{"content":[{"type":"text","text":"three"}],"source":{"model":""}}}})",
  }));
  ASSERT_EQ(p.messages.size(), 4u);
  EXPECT_EQ(p.messages[1].role, Role::Assistant);
  EXPECT_EQ(p.messages[1].text, "one\n\ntwo");
  EXPECT_EQ(p.messages[1].thinking, "think a\n\nthink b");
  EXPECT_EQ(p.messages[1].timestamp, 1740000000020);
  EXPECT_EQ(p.messages[1].model, "m2");
  EXPECT_EQ(p.messages[3].text, "three");
  EXPECT_EQ(p.messages[3].model, std::nullopt);
  // seq equals the message's index, so numbering counts only the messages kept, not the log lines.
  for (size_t i = 0; i < p.messages.size(); ++i) EXPECT_EQ(p.messages[i].seq, static_cast<int64_t>(i));
  EXPECT_EQ(p.last_event_time, 1740000000050);
  EXPECT_EQ(p.model, "m2");
}

// The results come after a user message, yet they still fill the calls in message 0. JSON
// arguments give a preview of the command ("ls"), while arguments that are not JSON are kept as a
// JSON string literal. An error object marks the call. A later empty result for c2 changes neither
// its output nor its mark. Results for an unknown id or with no parts are dropped without counting
// as unknown lines.
TEST_F(DshParseTest, ToolResultsFillTheirCallWhereverItIs) {
  const auto p = parse(log_of({
      R"({"type":"assistant/message","data":{"message":{"content":[{"type":"tool-call","id":"c1","name":"bash","arguments":"{\"command\":\"ls\"}"},{"type":"tool-call","id":"c2","name":"grep","arguments":"not json"}]}}})",
      R"({"type":"user/message","data":{"content":"next"}})",
      R"({"type":"tool/result","data":{"message":{"content":[{"toolCallId":"c1","content":[{"type":"text","text":"a.txt"}]}]}}})",
      R"({"type":"tool/result","data":{"error":{"msg":"x"},"message":{"content":[{"toolCallId":"c2","content":"boom"}]}}})",
      R"({"type":"tool/result","data":{"message":{"content":[{"toolCallId":"c2","content":"","isError":false}]}}})",
      R"({"type":"tool/result","data":{"message":{"content":[{"toolCallId":"unknown","content":"lost"}]}}})",
      R"({"type":"tool/result","data":{"message":{"content":[]}}})",
  }));
  ASSERT_EQ(p.messages.size(), 2u);
  const auto& calls = p.messages[0].tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].name, "bash");
  EXPECT_EQ(calls[0].input_preview, "ls");
  EXPECT_EQ(calls[0].output, "a.txt");
  EXPECT_FALSE(calls[0].is_error);
  EXPECT_EQ(calls[1].input, "\"not json\"");
  EXPECT_EQ(calls[1].output, "boom");  // an empty later result keeps it
  EXPECT_TRUE(calls[1].is_error);      // and never clears the mark
  // A reply made only of tool calls still becomes a message, with empty text.
  EXPECT_EQ(p.messages[0].text, "");
  EXPECT_EQ(p.unknown_lines, 0u);
}

// From format generation 4 the result message itself carries the call id, the content
// and the error mark; before, its first content part did, and older logs still do.
TEST_F(DshParseTest, ToolResultsOfEitherGenerationReachTheirCall) {
  // The single call c1 that every case's result tries to reach.
  const std::string call =
      R"({"type":"assistant/message","data":{"message":{"content":[{"type":"tool-call","id":"c1","name":"bash","arguments":"{}"}]}}})";
  struct Case {
    const char* name;
    const char* result;
    std::optional<std::string> output;
    bool is_error;
  };
  // The cases show the following. Several text parts are joined with a blank line. An error in the
  // payload marks the call even with no output. An id of a call never made, or an id given only
  // under source.callId, reaches nothing. A toolCallId that is not a string defers to the first
  // part's id. Parts given as an object keyed "0" are read like an array.
  const std::vector<Case> cases = {
      {"generation 4",
       R"({"type":"tool/result","data":{"message":{"role":"tool","toolCallId":"c1","content":[{"type":"text","text":"a.txt"},{"type":"text","text":"b.txt"}],"isError":false,"source":{"callId":"c1"}}}})",
       "a.txt\n\nb.txt", false},
      {"generation 4, failed",
       R"({"type":"tool/result","data":{"message":{"role":"tool","toolCallId":"c1","content":[{"type":"text","text":"boom"}],"isError":true}}})",
       "boom", true},
      {"generation 4, an error in the payload",
       R"({"type":"tool/result","data":{"error":"timeout","message":{"role":"tool","toolCallId":"c1","content":[]}}})",
       std::nullopt, true},
      {"generation 4, a call never made",
       R"({"type":"tool/result","data":{"message":{"role":"tool","toolCallId":"c9","content":[{"type":"text","text":"lost"}],"isError":true}}})",
       std::nullopt, false},
      {"generation 4, only the source names the call",
       R"({"type":"tool/result","data":{"message":{"role":"tool","content":[{"type":"text","text":"lost"}],"source":{"callId":"c1"}}}})",
       std::nullopt, false},
      {"a call id that is no text leaves the first part to name the call",
       R"({"type":"tool/result","data":{"message":{"toolCallId":1,"content":[{"toolCallId":"c1","content":"from the part"}]}}})",
       "from the part", false},
      {"generation 0",
       R"({"type":"tool/result","data":{"message":{"content":[{"toolCallId":"c1","content":[{"type":"text","text":"a.txt"}],"isError":true}]}}})",
       "a.txt", true},
      {"generation 0, the parts as an object",
       R"({"type":"tool/result","data":{"message":{"content":{"0":{"toolCallId":"c1","content":"a.txt"}}}}})", "a.txt",
       false},
  };
  for (const auto& c : cases) {
    // Each case writes a fresh two-line log over the same file name.
    const auto p = parse(log_of({call, c.result}));
    ASSERT_EQ(p.messages.size(), 1u) << c.name;
    ASSERT_EQ(p.messages[0].tool_calls.size(), 1u) << c.name;
    EXPECT_EQ(p.messages[0].tool_calls[0].output, c.output) << c.name;
    EXPECT_EQ(p.messages[0].tool_calls[0].is_error, c.is_error) << c.name;
    EXPECT_EQ(p.unknown_lines, 0u) << c.name;
  }
}

// Format generation 4 records the prompts the agent sends and its own jobs and choices;
// none of them is a line this reader failed to use, nor a message of the conversation.
TEST_F(DshParseTest, GenerationFourBookkeepingIsNeitherMessageNorUnknown) {
  // The system/message still supplies the latest time (…001) even though it yields no message.
  // model/selection does not set p.model.
  const auto p = parse(log_of({
      R"({"type":"system/message","time":1740000000001,"data":{"message":{"role":"system","content":[{"type":"text","text":"You are an agent."}]}}})",
      R"({"type":"developer/message","data":{"message":{"role":"developer","content":"Prefer small patches."}}})",
      R"({"type":"job/registered","data":{"jobId":"j1"}})",
      R"({"type":"job/settled","data":{"jobId":"j1","status":"done"}})",
      R"({"type":"model/selection","data":{"model":"picked"}})",
      R"({"type":"subagent/catalog","data":{"agents":[]}})",
      R"({"type":"user/message","data":{"content":"hello"}})",
  }));
  EXPECT_EQ(p.unknown_lines, 0u);
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].text, "hello");
  EXPECT_EQ(p.model, std::nullopt);
  EXPECT_EQ(p.last_event_time, 1740000000001);
}

// A model that is only whitespace counts as no model for its message and does not replace "m1" as
// the session's model. When no reply names a real model, the session has none.
TEST_F(DshParseTest, ABlankReplyModelLeavesTheLastNamedOne) {
  const auto p = parse(log_of({
      R"({"type":"user/message","time":1740000000010,"data":{"content":"first"}})",
      R"({"type":"assistant/message","time":1740000000020,"data":{"message":{"content":[{"type":"text","text":"one"}],"source":{"model":"m1"}}}})",
      R"({"type":"user/message","time":1740000000030,"data":{"content":"second"}})",
      R"({"type":"assistant/message","time":1740000000040,"data":{"message":{"content":[{"type":"text","text":"two"}],"source":{"model":" \t "}}}})",
  }));
  ASSERT_EQ(p.messages.size(), 4u);
  EXPECT_EQ(p.messages[3].model, std::nullopt);
  EXPECT_EQ(p.model, "m1");
  const auto lone = parse(log_of({
      R"({"type":"user/message","time":1740000000010,"data":{"content":"first"}})",
      R"({"type":"assistant/message","time":1740000000020,"data":{"message":{"content":[{"type":"text","text":"one"}],"source":{"model":"   "}}}})",
  }));
  EXPECT_EQ(lone.model, std::nullopt);
}

// Trace: blank context models are skipped and "ctx-1", the first named one, is kept over "ctx-2".
// Tokens add up to 3 from the first usage (the -5 is ignored) plus 7 + 2 + 1 from the second (the
// 1.5 is not counted), giving 13. A blank title leaves "Good title" in place. The user message
// carrying a "replace" surfaceOp adds neither a message nor its time.
TEST_F(DshParseTest, UsageModelTitleAndSkippedEvents) {
  const auto p = parse(log_of({
      R"({"type":"request/context","data":{"model":""}})",
      R"({"type":"request/context","data":{"model":"   "}})",
      R"({"type":"request/context","data":{"model":"ctx-1"}})",
      R"({"type":"request/context","data":{"model":"ctx-2"}})",
      R"({"type":"assistant/message","data":{"message":{"content":[]},"usage":{"inputTokens":-5,"outputTokens":3}}})",
      R"({"type":"assistant/message","data":{"usage":{"inputTokens":7,"outputTokens":1.5,"cacheReadTokens":2,"cacheWriteTokens":1}}})",
      R"({"type":"session/title","data":{"title":"Good title"}})",
      R"({"type":"session/title","data":{"title":"   "}})",
      R"({"type":"user/message","time":1740000000999,"surfaceOp":{"op":"replace"},"data":{"content":"ghost"}})",
      R"({"type":"turn/start","time":1740000000005})",
      R"({"type":"custom","ignorable":true})",
      R"({"type":"custom"})",
      R"({"time":1740000000006})",
      R"(not json)",
      R"(   )",
  }));
  EXPECT_EQ(p.model, "ctx-1");
  EXPECT_EQ(p.tokens_used, 13);
  EXPECT_EQ(p.title, "Good title");
  EXPECT_TRUE(p.messages.empty());
  EXPECT_EQ(p.last_event_time, 1740000000006);  // the replaced event's time is not taken
  EXPECT_EQ(p.unknown_lines, 3u);
}

// One damaged stamp must not hide the good ones: each event's time is checked alone.
TEST_F(DshParseTest, LastEventTimeIsTheLargestPlausibleOne) {
  struct Case {
    const char* name;
    std::vector<std::string> times;  // the "time" members, in order
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"plausible times", {"1740000000000", "1740000500000", "1740000100000"}, 1740000500000},
      {"nanoseconds among them", {"1740000000000", "1740000500000000000", "1740000100000"}, 1740000100000},
      {"the year 3000 at the end", {"1740000000000", "32503680000000"}, 1740000000000},
      {"before 1990", {"60000", "1740000000000", "5"}, 1740000000000},
      {"none plausible", {"5", "32503680000000"}, 0},
  };
  for (const auto& c : cases) {
    std::string text;
    // Each stamp becomes its own turn/start line, so only the time check is at work.
    for (const auto& t : c.times) text += R"({"type":"turn/start","time":)" + t + "}\n";
    EXPECT_EQ(parse(text).last_event_time, c.want) << c.name;
  }
}

// The implausible stamp 5 is dropped, but its message is still kept.
TEST_F(DshParseTest, AMessageKeepsOnlyAPlausibleStamp) {
  const auto p = parse(log_of({R"({"type":"user/message","time":5,"data":{"content":"damaged"}})",
                               R"({"type":"user/message","time":1740000000000,"data":{"content":"good"}})"}));
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].timestamp, std::nullopt);
  EXPECT_EQ(p.messages[1].timestamp, 1740000000000);
}

// A usage whose only figure is 0 gives no token count at all. The system-reminder title clears the
// earlier "Kept for now" rather than being skipped, unlike the blank title in the earlier test.
TEST_F(DshParseTest, NoPositiveUsageMeansNoTokenCountAndTitlesCanBeCleared) {
  const auto p = parse(log_of({
      R"({"type":"session/title","data":{"title":"Kept for now"}})",
      R"({"type":"session/title","data":{"title":"<system-reminder>x</system-reminder>"}})",
      R"({"type":"assistant/message","data":{"message":{"content":[{"type":"text","text":"hi"}]},"usage":{"inputTokens":0}}})",
  }));
  EXPECT_EQ(p.tokens_used, std::nullopt);
  EXPECT_EQ(p.title, std::nullopt);
}

// Source kind "hook" makes a Meta message, while "user" or no source at all makes Text. The user
// message with an empty content array yields no message, so four events give three messages.
TEST_F(DshParseTest, UserSourceKindDecidesMeta) {
  const auto p = parse(log_of({
      R"({"type":"user/message","data":{"content":"typed","source":{"kind":"user"}}})",
      R"({"type":"user/message","data":{"content":"from a hook","source":{"kind":"hook"}}})",
      R"({"type":"user/message","data":{"content":"no source"}})",
      R"({"type":"user/message","data":{"content":[]}})",
  }));
  ASSERT_EQ(p.messages.size(), 3u);
  EXPECT_EQ(p.messages[0].kind, MessageKind::Text);
  EXPECT_EQ(p.messages[1].kind, MessageKind::Meta);
  EXPECT_EQ(p.messages[2].kind, MessageKind::Text);
}

// Three identical events merge into one run and are clipped once, with a single marker and the
// truncated flag set.
TEST_F(DshParseTest, LongAssistantRunsAreClippedOnce) {
  const std::string chunk(20000, 'a');
  const std::string event = R"({"type":"assistant/message","data":{"message":{"content":[{"type":"text","text":")" + chunk +
                            R"("},{"type":"reasoning","text":")" + std::string(10000, 'r') + R"("}]}}})";
  const auto p = parse(log_of({event, event, event}));
  ASSERT_EQ(p.messages.size(), 1u);
  const auto& msg = p.messages[0];
  EXPECT_TRUE(msg.truncated);
  // Trace: the text cap is 32768 bytes. The first event gives 20000 'a', the joiner gives 2 bytes,
  // and the second event gives 12766 more, which fills the cap. The third event contributes
  // nothing, and the marker is added after the cap.
  EXPECT_EQ(msg.text, std::string(32768, 'a').replace(20000, 2, "\n\n") + "\n\u2026 (truncated)");
  ASSERT_TRUE(msg.thinking);
  // Trace: the thinking cap is 16384 bytes. That is 10000 'r' from the first event, 2 bytes of
  // joiner, and 6382 'r' from the second event.
  EXPECT_EQ(*msg.thinking, std::string(10000, 'r') + "\n\n" + std::string(16384 - 10002, 'r') + "\n\u2026 (truncated)");
}

// A read error ends the log but keeps the messages read before it, and it adds exactly one unknown
// line. Invalid UTF-8 outside a JSON string stops reading, but the same byte inside a string is
// read. A truncated or corrupt zstd frame stops reading at that point. Whole frames laid end to
// end are read as one stream.
TEST_F(DshParseTest, ReadErrorsEndTheLogAndCountOnce) {
  const std::string head = log_of({R"({"type":"user/message","data":{"content":"before"}})"});
  const std::string tail = log_of({R"({"type":"user/message","data":{"content":"after"}})"});
  const std::string big = zstd_compress(head + tail);
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    size_t messages;
  };
  const std::vector<Case> cases = {
      {"a line neither JSON nor UTF-8", "session.jsonl", head + "{\"type\":\"x\"}\xff\n" + tail, 1},
      {"not UTF-8 inside a string only: read", "session.jsonl",
       head + "{\"type\":\"session/title\",\"data\":{\"title\":\"x\xff\"}}\n" + tail, 2},
      {"truncated frame", "session.jsonl.zstd", zstd_compress(head) + big.substr(0, big.size() - 4), 1},
      {"corrupt frame", "session.jsonl.zstd", zstd_compress(head) + "garbage\n" + zstd_compress(tail), 1},
      {"whole frames", "session.jsonl.zstd", zstd_compress(head) + zstd_compress(tail), 2},
  };
  for (const auto& c : cases) {
    // Images are off so these cases test only reading.
    const auto p = parse(c.bytes, Images::Off, c.file);
    EXPECT_EQ(p.messages.size(), c.messages) << c.name;
    // unknown_lines is 1 exactly when reading stopped early and lost the "after" message.
    EXPECT_EQ(p.unknown_lines, c.messages == 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(p.messages.at(0).text, "before") << c.name;
  }
}

// A missing file throws lirn::Error whether or not its name asks for decompression.
TEST_F(DshParseTest, OpenFailuresThrow) {
  EXPECT_THROW(parse_dsh_log(dir_ / "missing.jsonl", Images::Off), Error);
  EXPECT_THROW(parse_dsh_log(dir_ / "missing.jsonl.zstd", Images::Off), Error);
}

// Each usage figure is judged on its own: a negative one counts as absent and the rest are still
// added. Trace for the second case: 100 from the first usage, plus 20 + 2 from the second, gives
// 122. When every figure is negative, there is no count. A negative fraction beside cache figures
// 4 and 1 gives 5.
TEST_F(DshParseTest, ANegativeFigureIsAbsentTheOthersCount) {
  const auto usage = [](const char* figures) {
    return std::string(R"({"type":"assistant/message","data":{"usage":)") + figures + "}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::optional<int64_t> tokens;
  };
  const Case cases[] = {
      {"one negative figure", {usage(R"({"inputTokens":10,"outputTokens":-1})")}, 10},
      {"a large negative figure does not subtract",
       {usage(R"({"inputTokens":-500,"outputTokens":100})"), usage(R"({"inputTokens":20,"outputTokens":2})")}, 122},
      {"every figure negative", {usage(R"({"inputTokens":-5,"outputTokens":-1})")}, std::nullopt},
      {"a negative fraction beside the cache figures",
       {usage(R"({"inputTokens":-0.5,"cacheReadTokens":4,"cacheWriteTokens":1})")}, 5},
  };
  for (const auto& c : cases) {
    std::string log;
    for (const auto& event : c.events) log += event + "\n";
    // Each event becomes its own line, so several usages add up across events.
    EXPECT_EQ(parse(log).tokens_used, c.tokens) << c.name;
  }
}

// Damaged stamps must not sort a session first: its log's own time stands in.
TEST(DshBuildMetaTest, ImplausibleSessionTimesGiveWayToTheFile) {
  // The fields are the file id, the path, an mtime of 1741000000000 ms and a size of 42. The mtime
  // is what implausible times fall back to.
  const SessionFileRef ref{"file-id", "/s/a/b/session.jsonl", 1741000000000, 42, AgentId::Dsh};
  struct Case {
    const char* name;
    int64_t created_at, last_event_time;
    int64_t want_created, want_updated;
  };
  const Case cases[] = {
      {"plausible times are kept", 1740000000000, 1740000500000, 1740000000000, 1740000500000},
      {"nanoseconds", 1740000000000000000, 1740000500000000000, ref.mtime_ms, ref.mtime_ms},
      {"before 1990", 5, 60000, ref.mtime_ms, ref.mtime_ms},
      {"the far future", 32503680000000, 32503680000000, ref.mtime_ms, ref.mtime_ms},
  };
  for (const auto& c : cases) {
    DshParse parse;
    // The header's id is empty, so the key must come from the file id. Its cwd is "/w".
    parse.header = DshHeader{"", "/w", c.created_at, false};
    parse.last_event_time = c.last_event_time;
    const auto meta = build_meta(ref, parse);
    EXPECT_EQ(meta.created_at, c.want_created) << c.name;
    EXPECT_EQ(meta.updated_at, c.want_updated) << c.name;
    EXPECT_EQ(meta.key, "dsh:file-id") << "an empty header id gives way to the file's";
  }
}

// With no header, build_meta takes everything from the file. The key "dsh:file-id" and the native
// id come from the file id. Both times use the mtime. There is no project path, so the project
// name is "Unknown project". The title is the first non-Meta message's text. message_count is 1
// for the two messages, so the Meta message is not counted.
TEST(DshBuildMetaTest, FallsBackToTheFileWithoutAHeader) {
  SessionFileRef ref{"file-id", "/s/a/b/session.jsonl", 1741000000000, 42, AgentId::Dsh};
  DshParse parse;
  TranscriptMessage meta_msg;
  meta_msg.kind = MessageKind::Meta;
  meta_msg.text = "hidden context";
  TranscriptMessage user;
  user.text = "Real question";
  parse.messages = {meta_msg, user};
  const auto meta = build_meta(ref, parse);
  EXPECT_EQ(meta.key, "dsh:file-id");
  EXPECT_EQ(meta.native_id, "file-id");
  EXPECT_EQ(meta.title, "Real question");
  EXPECT_EQ(meta.project_path, "");
  EXPECT_EQ(meta.project_name, "Unknown project");
  EXPECT_EQ(meta.created_at, 1741000000000);
  EXPECT_EQ(meta.updated_at, 1741000000000);
  EXPECT_EQ(meta.message_count, 1);
  EXPECT_EQ(meta.file_path, ref.path);
  EXPECT_EQ(meta.file_size, 42);

  // With no messages at all, the title is "Untitled".
  EXPECT_EQ(build_meta(ref, DshParse{}).title, "Untitled");
}

}  // namespace
}  // namespace lirn::dsh
