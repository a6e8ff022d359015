/*
 * Tests drive OpencodeAdapter end to end over OcStore fixtures written under a temporary agent
 * home. They cover both store layouts: typed "session_message" rows, and "message" rows with their
 * "part" rows. The checks include which rows become messages, which are dropped silently and which
 * count as unknown lines, along with message order, numbering, truncation and tool-call output.
 * They also cover the errors raised for refs the adapter cannot serve and the ordering used when
 * "seq" is missing. Timestamps outside the plausible range read as absent.
 */
#include "lirn/adapters/opencode/parse.hpp"
#include "lirn/adapters/opencode/block.hpp"

#include <gtest/gtest.h>

#include "lirn/adapters/opencode/opencode.hpp"
#include "lirn/adapters/opencode/store_testing.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

using opencode::testing::OcStore;
using opencode::testing::Schema;

class OpencodeParse : public ::testing::Test {
 protected:
  // Clearing both variables keeps the caller's environment from changing which store the adapter
  // reads.
  void SetUp() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("OPENCODE_DB");
  }
  // The ref's path is the store path, "#", then the session id.
  SessionFileRef ref(const OcStore& db, const std::string& id) const {
    return SessionFileRef{id, db.path() + "#" + id, 1, 1, AgentId::Opencode};
  }
  testing::AgentHome home;
};

TEST_F(OpencodeParse, SessionMessageRows) {
  OcStore db(home / ".local/share/opencode/opencode.db", Schema::V2);
  db.session({.id = "s"}, "session_v2");
  int64_t seq = 0;
  // seq increases with each call, so rows are read back in the order they are added here.
  auto add = [&](const std::string& type, const std::string& data) { db.session_message("s", seq++, type, data); };
  add("user", R"({"text":" Hello there ","content":[{"type":"text","text":"Hello there"}],"time":{"created":1700000001000}})");
  add("agent-switched", "{}");
  add("mystery", "{}");
  add("user", "{not json");
  add("user", R"({"text":""})");
  add("assistant", R"({"model":{"id":"m1"},"content":[{"type":"step-start"},{"type":"step-finish"}]})");
  add("assistant", R"({"content":"a string"})");
  add("assistant", R"({"model":{"id":"m1"},"content":[{"type":"tool","callID":"c1","tool":7,"state":{"input":{"command":"ls"},"output":""}}]})");
  add("compaction", R"({"summary":"Earlier work"})");
  add("shell", R"({"command":"make","output":"ok","callID":"c2"})");
  add("assistant", R"({"model":{"id":""},"content":[{"type":"text","text":"no model"}]})");
  add("system", R"({"text":"  "})");
  add("assistant", R"({"model":{"id":"   "},"content":[{"type":"text","text":"a blank model"}]})");

  OpencodeAdapter a;
  const ParsedTranscript t = a.parse_transcript(ref(db, "s"));
  // Of the 13 rows, six give messages. The switch row is dropped silently. "mystery" and the bad
  // JSON are counted. The empty user text, the step-only assistant, the string-content assistant
  // and the blank system text vanish uncounted.
  ASSERT_EQ(t.messages.size(), 6u);
  EXPECT_EQ(t.unknown_lines, 2u);  // "mystery" and the bad JSON
  for (size_t i = 0; i < t.messages.size(); ++i) EXPECT_EQ(t.messages[i].seq, static_cast<int64_t>(i));
  EXPECT_EQ(t.messages[0].text, "Hello there");
  EXPECT_EQ(t.messages[0].timestamp, 1700000001000);
  const auto& tool = t.messages[1];
  EXPECT_EQ(tool.text, "");
  EXPECT_EQ(tool.model, "m1");
  ASSERT_EQ(tool.tool_calls.size(), 1u);
  EXPECT_EQ(tool.tool_calls[0].name, "tool");
  // An empty tool output here is kept as the JSON text "\"\"", unlike the shell row's output,
  // which stays absent when empty.
  EXPECT_EQ(tool.tool_calls[0].output, "\"\"");
  EXPECT_EQ(t.messages[2].kind, MessageKind::CompactSummary);
  ASSERT_EQ(t.messages[3].tool_calls.size(), 1u);
  EXPECT_EQ(t.messages[3].tool_calls[0].name, "shell");
  EXPECT_EQ(t.messages[3].tool_calls[0].output, "ok");
  EXPECT_EQ(t.messages[4].text, "no model");
  EXPECT_EQ(t.messages[4].model, std::nullopt);  // an empty id names no model
  EXPECT_EQ(t.messages[5].model, std::nullopt);  // nor does a blank one
  EXPECT_EQ(t.meta.message_count, 5);  // the compaction summary is not counted
  EXPECT_TRUE(t.sidechains.empty());

  const ParsedSession s = a.parse_session(ref(db, "s"));
  // The session key is "opencode:" followed by the session id.
  EXPECT_EQ(s.meta.key, "opencode:s");
  EXPECT_EQ(s.unknown_lines, 2u);
  ASSERT_FALSE(s.units.empty());
  EXPECT_EQ(s.units[0].text, "Hello there");
}

TEST_F(OpencodeParse, MessageAndPartRows) {
  OcStore db(home / ".local/share/opencode/opencode.db", Schema::V1);
  db.session({.id = "s"});
  // m1 holds only a synthetic part, so it becomes a Meta message.
  db.message("m1", "s", 1, R"({"role":"user","time":{"created":1700000000005}})");
  db.part("m1a", "m1", "s", R"({"type":"text","text":"context","synthetic":true})");
  // m2 has a synthetic part and a typed one, and only the typed text "typed" is kept, as a Text
  // message.
  db.message("m2", "s", 2, R"({"role":"user"})");
  db.part("m2a", "m2", "s", R"({"type":"text","text":"injected","synthetic":true})");
  db.part("m2b", "m2", "s", R"({"type":"text","text":"typed"})");
  // A created time of -4 is implausible, so the message has no timestamp.
  db.message("m3", "s", 3, R"({"role":"assistant","time":{"created":-4}})");
  // 20000 reasoning bytes and 40000 text bytes exceed the 16384 and 32768 limits asserted below,
  // so both are cut and end with the marker.
  db.part("m3a", "m3", "s", R"({"type":"reasoning","text":")" + std::string(20000, 'r') + R"("})");
  db.part("m3b", "m3", "s", R"({"type":"text","text":")" + std::string(40000, 'x') + R"("})");
  // The tool's content items win over its "output", and the "error" status marks the call as an
  // error.
  db.part("m3c", "m3", "s", R"({"type":"tool","callID":"t","tool":"read","state":{"status":"error","output":"old","content":[{"type":"text","text":"new"}]}})");
  // A null output gives an absent output even though "result" is set.
  db.part("m3d", "m3", "s", R"({"type":"tool","tool":"grep","state":{"output":null,"result":"r"}})");
  // The unknown part type, the part with no type and the broken message JSON make up the three
  // unknown lines.
  db.part("m3e", "m3", "s", R"({"type":"weird"})");
  db.part("m3f", "m3", "s", R"({"notype":1})");
  db.message("m4", "s", 4, "{broken");
  // The part's message id names no message, so it is dropped and not counted.
  db.part("orphanx", "orphan", "s", R"({"type":"text","text":"dropped"})");

  const ParsedTranscript t = OpencodeAdapter().parse_transcript(ref(db, "s"));
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.unknown_lines, 3u);
  EXPECT_EQ(t.messages[0].kind, MessageKind::Meta);
  EXPECT_EQ(t.messages[0].text, "context");
  EXPECT_EQ(t.messages[0].timestamp, 1700000000005);
  EXPECT_EQ(t.messages[1].kind, MessageKind::Text);
  EXPECT_EQ(t.messages[1].text, "typed");
  const auto& m = t.messages[2];
  EXPECT_EQ(m.role, Role::Assistant);
  EXPECT_EQ(m.timestamp, std::nullopt);
  EXPECT_TRUE(m.truncated);
  EXPECT_LE(m.text.size(), 32768 + kTruncationMarker.size());
  EXPECT_TRUE(m.text.ends_with(kTruncationMarker));
  ASSERT_TRUE(m.thinking.has_value());
  EXPECT_LE(m.thinking->size(), 16384 + kTruncationMarker.size());
  EXPECT_TRUE(m.thinking->ends_with(kTruncationMarker));
  ASSERT_EQ(m.tool_calls.size(), 2u);
  EXPECT_EQ(m.tool_calls[0].output, "new");
  EXPECT_TRUE(m.tool_calls[0].is_error);
  EXPECT_EQ(m.tool_calls[1].output, std::nullopt);
  EXPECT_EQ(t.meta.message_count, 2);
}

TEST_F(OpencodeParse, Failures) {
  OcStore db(home / ".local/share/opencode/opencode.db", Schema::V1);
  db.session({.id = "s"});
  // kid has a parent, so it is not a root session and the adapter reports it as not in the
  // database.
  db.session({.id = "kid", .parent_id = "s"});
  OcStore other(home / "elsewhere/opencode.db", Schema::V1);
  other.session({.id = "s"});
  OpencodeAdapter a;
  auto message_of = [&](const SessionFileRef& r) {
    try {
      a.parse_transcript(r);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The three refs fail in three ways: a store outside the adapter roots, a child session id, and
  // a path where no store exists.
  EXPECT_EQ(message_of(ref(other, "s")), "opencode database is outside adapter roots");
  EXPECT_EQ(message_of(ref(db, "kid")), "opencode session kid not in db");
  const std::string next = home / ".local/share/opencode/opencode-next.db";
  EXPECT_EQ(message_of(SessionFileRef{"s", next + "#s", 1, 1, AgentId::Opencode}), "cannot open opencode db");
}

TEST_F(OpencodeParse, UserTextJoinsDifferingParts) {
  OcStore db(home / ".local/share/opencode/opencode.db", Schema::V2);
  db.session({.id = "s"}, "session_v2");
  db.session_message("s", 0, "user", R"({"text":"Look","attachments":[{"type":"text","text":"extra"}]})");
  db.session_message("s", 1, "synthetic", R"({"text":" note "})");
  const ParsedTranscript t = OpencodeAdapter().parse_transcript(ref(db, "s"));
  ASSERT_EQ(t.messages.size(), 2u);
  // The differing attachment follows the typed text after a blank line.
  EXPECT_EQ(t.messages[0].text, "Look\n\nextra");
  EXPECT_EQ(t.messages[1].kind, MessageKind::Meta);
  EXPECT_EQ(t.messages[1].role, Role::User);
  EXPECT_EQ(t.messages[1].text, "note");
}

TEST(OpencodeToolOutput, ContentItems) {
  // Text items render as their text and file items as "[file: ...]" with their name or uri; a file
  // whose name is a number and a bare image add no line.
  const Json content = Json::parse(R"([{"type":"text","text":"a"},{"type":"file","name":"n.txt"},
      {"type":"file","uri":"file:///u"},{"type":"file","name":3},{"type":"image"}])");
  EXPECT_EQ(opencode::opencode_tool_output(content), "a\n[file: n.txt]\n[file: file:///u]");
}

// Some builds keep no "seq" in "session_message": ordering by it failed every session of
// the store ("no such column: seq"). Such rows come in creation order, then by id.
TEST_F(OpencodeParse, SessionMessagesWithoutSeqComeInCreationOrder) {
  OcStore db(home / ".local/share/opencode/opencode.db", Schema::V2WithoutSeq);
  db.session({.id = "s"}, "session_v2");
  // The rows are inserted out of order. msg_b1 and msg_b2 share time 2000, so their ids decide,
  // and b1 comes first.
  db.session_message_at("msg_c", "s", 3000, "assistant", R"({"content":[{"type":"text","text":"third"}]})");
  db.session_message_at("msg_a", "s", 1000, "user", R"({"text":"first"})");
  db.session_message_at("msg_b2", "s", 2000, "user", R"({"text":"second, by id"})");
  db.session_message_at("msg_b1", "s", 2000, "synthetic", R"({"text":"second"})");
  OpencodeAdapter a;
  const auto refs = a.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  const ParsedTranscript t = a.parse_transcript(refs[0]);
  std::vector<std::string> texts;
  for (const auto& m : t.messages) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "second, by id", "third"}));
  EXPECT_EQ(a.parse_session(refs[0]).units.size(), 3u);
}

// Stamps outside 1990 to tomorrow count as absent rather than dating a message.
TEST_F(OpencodeParse, ImplausibleMessageTimesAreAbsent) {
  OcStore db(home / ".local/share/opencode/opencode.db", Schema::V2);
  db.session({.id = "s"}, "session_v2");
  // Read as milliseconds, 1700000000 falls in early 1970 and 1700000000000000000 lies far beyond
  // tomorrow; only 1700000000000 lands inside the plausible span.
  db.session_message("s", 0, "user", R"({"text":"seconds","time":{"created":1700000000}})");
  db.session_message("s", 1, "user", R"({"text":"nanoseconds","time":{"created":1700000000000000000}})");
  db.session_message("s", 2, "user", R"({"text":"milliseconds","time":{"created":1700000000000}})");
  const ParsedTranscript t = OpencodeAdapter().parse_transcript(ref(db, "s"));
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].timestamp, std::nullopt);
  EXPECT_EQ(t.messages[1].timestamp, std::nullopt);
  EXPECT_EQ(t.messages[2].timestamp, 1700000000000);
}

}  // namespace
}  // namespace lirn
