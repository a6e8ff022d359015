/*
 * Tests parse_qoder_jsonl on a fixture and on small transcripts written line by line: branch
 * choice, the regrouping of streamed replies and tool results, usage counting, message kinds,
 * overrides of cwd, branch and model, text clipping, implausible times, images, and a missing
 * file.
 */
#include "lirn/adapters/qoder/parse.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/jsonl_file.hpp"

namespace lirn::qoder {
namespace {

class QoderParseTest : public ::testing::Test {
 protected:
  // Each call overwrites the same s.jsonl in the fixture's temporary folder.
  QoderParse parse(std::initializer_list<std::string> lines, Images images = Images::Off) {
    const std::string path = dir_ / "s.jsonl";
    fs::write_file(path, testing::jsonl_text(lines));
    return parse_qoder_jsonl(path, images);
  }

  static std::vector<std::string> texts(const QoderParse& p) {
    std::vector<std::string> out;
    for (const auto& m : p.messages) out.push_back(m.text);
    return out;
  }

  fs::TempDir dir_{"lirn-qoder-"};
};

// An empty parent writes a JSON null parentUuid. `extra` is inserted as raw members and must begin
// with a comma.
std::string user(const std::string& uuid, const std::string& parent, const std::string& text,
                 const std::string& extra = "") {
  return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
         extra + R"(,"message":{"role":"user","content":")" + text + R"("}})";
}

// The parent is always written as a string, and message_body is inserted as raw JSON.
std::string assistant(const std::string& uuid, const std::string& parent, const std::string& message_body,
                      const std::string& extra = "") {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent + "\"" + extra +
         R"(,"message":)" + message_body + "}";
}

TEST_F(QoderParseTest, StreamedReplyOnActiveBranchBecomesOneMessage) {
  const auto p = parse_qoder_jsonl(testing::fixture_path("qoder/projects/-home-dev-app/sess-main.jsonl"), Images::On);
  // The fixture's abandoned branch and its records must leave no trace in the texts.
  ASSERT_EQ(texts(p), (std::vector<std::string>{"Fix the login bug", "Looking", "Done.", "Thanks"}));
  for (size_t i = 0; i < p.messages.size(); ++i) EXPECT_EQ(p.messages[i].seq, static_cast<int64_t>(i));
  const auto& reply = p.messages[1];
  EXPECT_EQ(reply.role, Role::Assistant);
  EXPECT_EQ(reply.model, "qoder-1");
  EXPECT_EQ(reply.timestamp, iso_ms("2025-03-01T10:00:05Z"));
  ASSERT_EQ(reply.tool_calls.size(), 2u);
  EXPECT_EQ(reply.tool_calls[0].name, "Bash");
  EXPECT_EQ(reply.tool_calls[0].output, "file.txt");
  EXPECT_FALSE(reply.tool_calls[0].is_error);
  EXPECT_EQ(reply.tool_calls[1].output, "no such file");
  EXPECT_TRUE(reply.tool_calls[1].is_error);
  EXPECT_EQ(p.messages[2].thinking, "check it");
  EXPECT_FALSE(p.messages[2].model.has_value());

  EXPECT_EQ(p.tokens, 115);  // m1 once (10 + 5), m2's total 100
  EXPECT_EQ(p.model, "qoder-1");
  EXPECT_EQ(p.cwd, "/home/dev/app");  // the abandoned branch's cwd does not count
  EXPECT_EQ(p.git_branch, "main");
  EXPECT_EQ(p.created, iso_ms("2025-03-01T10:00:00Z"));
  EXPECT_EQ(p.updated, iso_ms("2025-03-01T10:01:00Z"));
  EXPECT_EQ(p.ai_title, "Login bug fix");
  EXPECT_EQ(p.skipped, 2u);  // the line that is not JSON and the unknown type
}

// The null leaf leaves no path to replay, so there are no messages and no times. The side records
// still supply the title, folder and model.
TEST_F(QoderParseTest, NullActiveLeafKeepsSessionFactsButNoMessages) {
  const auto p = parse({
      user("u1", "", "hello"),
      R"({"type":"custom-title","customTitle":"  Mine  "})",
      R"({"type":"relocated","relocatedCwd":"/moved"})",
      R"({"type":"runtime-config","model":"qwen"})",
      R"({"type":"active-leaf","leafUuid":null})",
  });
  EXPECT_TRUE(p.messages.empty());
  EXPECT_EQ(p.skipped, 0u);
  EXPECT_EQ(p.custom_title, "Mine");
  EXPECT_EQ(p.cwd, "/moved");
  EXPECT_EQ(p.model, "qwen");
  EXPECT_EQ(p.created, 0);
}

TEST_F(QoderParseTest, ChoosesTheActiveBranch) {
  const std::string root = user("u1", "", "start");
  const std::string left = user("L", "u1", "left branch", R"(,"timestamp":"2025-01-01T00:00:00Z")");
  const std::string right = user("R", "u1", "right branch");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> texts;
    uint32_t skipped;
  };
  // "unknown leaf": the order is root, right, left, so the newest uuid is L. "replaced node": L is
  // seen again but keeps its first slot, so order.back() is R. "missing parent": the walk starts
  // at b, reaches a, and does not find "gone", giving one skip. "bad side records": the six skips
  // are two active-leaf records, two worktree-state records, the record without a type, and the
  // user with a blank uuid. "record without message": Tree keeps it and Replay counts it.
  const Case cases[] = {
      {"active leaf named", {root, left, right, R"({"type":"active-leaf","leafUuid":"L"})"}, {"start", "left branch"}, 0},
      {"no active leaf: newest uuid", {root, left, right}, {"start", "right branch"}, 0},
      {"unknown leaf: newest uuid", {root, right, left, R"({"type":"active-leaf","leafUuid":"zz"})"},
       {"start", "left branch"}, 0},
      {"leaf matched untrimmed", {root, left, right, R"({"type":"active-leaf","leafUuid":" L"})"},
       {"start", "right branch"}, 0},
      {"replaced node keeps first place", {root, left, right, user("L", "u1", "left again")},
       {"start", "right branch"}, 0},
      {"logical parent wins",
       {root, left, user("X", "u1", "joined", R"(,"logicalParentUuid":"L")")},
       {"start", "left branch", "joined"}, 0},
      {"missing parent", {user("a", "gone", "orphan"), user("b", "a", "child")}, {"orphan", "child"}, 1},
      {"cycle", {user("a", "b", "one"), user("b", "a", "two")}, {"one", "two"}, 1},
      {"bad side records",
       {root, R"({"type":"active-leaf"})", R"({"type":"active-leaf","leafUuid":5})", R"({"type":"worktree-state"})",
        R"({"type":"worktree-state","worktreeSession":"x"})", R"({"uuid":"n"})", R"({"type":"user","uuid":" "})"},
       {"start"}, 6},
      {"sidechain dropped uncounted", {root, R"({"type":"user","isSidechain":true})"}, {"start"}, 0},
      {"record without message", {root, R"({"type":"user","uuid":"v","parentUuid":"u1"})"}, {"start"}, 1},
  };
  for (const auto& c : cases) {
    fs::write_file(dir_ / "s.jsonl", testing::jsonl_text(c.lines));
    const auto p = parse_qoder_jsonl(dir_ / "s.jsonl", Images::Off);
    EXPECT_EQ(texts(p), c.texts) << c.name;
    EXPECT_EQ(p.skipped, c.skipped) << c.name;
  }
  // Records off the active branch give no times either.
  const auto p = parse({root, left, right});
  EXPECT_EQ(p.updated, 0);
}

// A damaged stamp must not date the session: it counts as none.
TEST_F(QoderParseTest, ImplausibleRecordTimesCountAsNone) {
  // Only the third stamp is plausible. The other three fall to none, so the message times and the
  // session span rest on it alone.
  const auto p = parse({user("u1", "", "first", R"(,"timestamp":1e300)"),
                        user("u2", "u1", "second", R"(,"timestamp":"1970-01-02T00:00:00Z")"),
                        user("u3", "u2", "third", R"(,"timestamp":"2025-03-01T10:00:00Z")"),
                        user("u4", "u3", "fourth", R"(,"timestamp":1740823260000000000)")});
  ASSERT_EQ(p.messages.size(), 4u);
  EXPECT_EQ(p.messages[0].timestamp, std::nullopt);
  EXPECT_EQ(p.messages[1].timestamp, std::nullopt);
  EXPECT_EQ(p.messages[2].timestamp, iso_ms("2025-03-01T10:00:00Z"));
  EXPECT_EQ(p.messages[3].timestamp, std::nullopt);
  EXPECT_EQ(p.created, iso_ms("2025-03-01T10:00:00Z"));
  EXPECT_EQ(p.updated, iso_ms("2025-03-01T10:00:00Z"));
}

TEST_F(QoderParseTest, CountsUsageOncePerKey) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int64_t tokens;
  };
  const std::string root = user("u1", "", "go");
  // "first record without usage decides": a1 claims key m without usage, so a2's 50 is never
  // added. In the negative case a1 gives 100, a2's lone prompt -7 gives nothing, and a3 gives 20,
  // for 120. "negative parts": input -3 is absent, so the sum falls to prompt 4. Out-of-range and
  // fractional fields drop out, leaving cache_read's 3.
  const Case cases[] = {
      {"first record without usage decides",
       {root, assistant("a1", "u1", R"({"id":"m","content":"x"})"),
        assistant("a2", "a1", R"({"id":"m","content":"y","usage":{"total_tokens":50}})")},
       0},
      {"zero total falls back to the four fields",
       {root, assistant("a1", "u1",
                        R"({"id":"m","content":"x","usage":{"total_tokens":0,"input_tokens":10,"output_tokens":5}})")},
       15},
      {"prompt and completion",
       {root, assistant("a1", "u1", R"({"content":"x","usage":{"prompt_tokens":7,"completion_tokens":3}})")}, 10},
      {"records without id keyed by uuid",
       {root, assistant("a1", "u1", R"({"content":"x","usage":{"total_tokens":4}})"),
        assistant("a2", "a1", R"({"content":"y","usage":{"total_tokens":6}})")},
       10},
      {"a negative figure is absent, not subtracted; the others count",
       {root, assistant("a1", "u1", R"({"content":"x","usage":{"input_tokens":-500,"output_tokens":100}})"),
        assistant("a2", "a1", R"({"content":"y","usage":{"prompt_tokens":-7}})"),
        assistant("a3", "a2", R"({"content":"z","usage":{"total_tokens":20}})")},
       120},
      {"a negative total gives way to the parts",
       {root, assistant("a1", "u1",
                        R"({"content":"x","usage":{"total_tokens":-1,"input_tokens":10,"output_tokens":5}})")},
       15},
      {"a negative part beside a total leaves the total",
       {root, assistant("a1", "u1", R"({"content":"x","usage":{"total_tokens":30,"prompt_tokens":-1}})")}, 30},
      {"negative parts give way to the prompt and the completion",
       {root, assistant("a1", "u1",
                        R"({"content":"x","usage":{"input_tokens":-3,"prompt_tokens":4,"completion_tokens":-2}})")},
       4},
      {"out-of-range and fractional fields read as 0",
       {root, assistant("a1", "u1",
                        R"({"content":"x","usage":{"input_tokens":18446744073709551615,"output_tokens":2.5,"cache_read_input_tokens":3}})")},
       3},
  };
  for (const auto& c : cases) {
    fs::write_file(dir_ / "s.jsonl", testing::jsonl_text(c.lines));
    EXPECT_EQ(parse_qoder_jsonl(dir_ / "s.jsonl", Images::Off).tokens, c.tokens) << c.name;
  }
}

TEST_F(QoderParseTest, UserMessageKinds) {
  struct Case {
    const char* extra;
    const char* text;
    MessageKind kind;
  };
  // The last case has no flags but its text is recognised as injected content, so it is Meta.
  const Case cases[] = {
      {R"(,"origin":{"kind":"human"})", "typed", MessageKind::Text},
      {R"(,"origin":{"kind":"task-notification"})", "typed", MessageKind::Meta},
      {R"(,"origin":{"kind":7})", "typed", MessageKind::Text},
      {R"(,"isMeta":true)", "typed", MessageKind::Meta},
      {R"(,"isVisibleInTranscriptOnly":true)", "typed", MessageKind::Meta},
      {R"(,"isCompactSummary":true,"isMeta":true)", "summary", MessageKind::CompactSummary},
      {"", "<system-reminder>be nice</system-reminder>", MessageKind::Meta},
  };
  for (const auto& c : cases) {
    const auto p = parse({user("u1", "", c.text, c.extra)});
    ASSERT_EQ(p.messages.size(), 1u) << c.extra;
    EXPECT_EQ(p.messages[0].kind, c.kind) << c.extra;
  }
}

TEST_F(QoderParseTest, ToolResultsAndPendingReplies) {
  // a1's tool call gets results from r1 and then r2, which overwrites it with "ok"; "zz" matches
  // no call. The attachment sets cwd and branch without closing m2, so a3, which has no id, joins
  // m2. The "other" system record only flushes, so a4 stands alone. The "" text is a1, which has a
  // tool call but no text.
  const auto p = parse({
      user("u1", "", "go"),
      assistant("a1", "u1", R"({"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"false"}}]})"),
      R"({"type":"user","uuid":"r1","parentUuid":"a1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true}]}})",
      R"({"type":"user","uuid":"r2","parentUuid":"r1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"tool_result","tool_use_id":"zz","content":"lost"}]}})",
      assistant("a2", "r2", R"({"id":"m2","content":"part one"})"),
      R"({"type":"attachment","uuid":"at","parentUuid":"a2","cwd":"/att","gitBranch":"dev"})",
      assistant("a3", "at", R"({"content":"part two"})"),  // no id: continues what is pending
      R"({"type":"system","uuid":"s1","parentUuid":"a3","subtype":"other"})",
      assistant("a4", "s1", R"({"content":"after system"})"),
      R"({"type":"system","uuid":"s2","parentUuid":"a4","subtype":"compact_boundary","timestamp":"2025-01-01T00:00:00Z"})",
  });
  ASSERT_EQ(texts(p), (std::vector<std::string>{"go", "", "part one\n\npart two", "after system",
                                                "\u2500\u2500 Context compacted \u2500\u2500"}));
  ASSERT_EQ(p.messages[1].tool_calls.size(), 1u);
  EXPECT_EQ(p.messages[1].tool_calls[0].output, "ok");
  EXPECT_FALSE(p.messages[1].tool_calls[0].is_error);  // the later result without "is_error" clears it
  EXPECT_EQ(p.messages[4].role, Role::System);
  EXPECT_EQ(p.messages[4].kind, MessageKind::CompactSummary);
  EXPECT_EQ(p.messages[4].timestamp, iso_ms("2025-01-01T00:00:00Z"));
  EXPECT_EQ(p.cwd, "/att");
  EXPECT_EQ(p.git_branch, "dev");
}

TEST_F(QoderParseTest, ModelCwdAndBranchOverrides) {
  const std::string u1 = user("u1", "", "one", R"(,"cwd":"/first","gitBranch":"b1")");
  const std::string u2 = user("u2", "u1", "two", R"(,"cwd":" /second ")");
  const std::string worktree = R"({"type":"worktree-state","worktreeSession":{"worktreePath":"/wt","worktreeBranch":"feat"}})";
  const std::string relocated = R"({"type":"relocated","relocatedCwd":"/moved"})";
  const std::string name_model = R"({"type":"runtime-config","model":{"name":"named"}})";

  // u2's " /second " is trimmed and wins as the last cwd. u2 has no branch, so b1 stays.
  auto p = parse({u1, u2});
  EXPECT_EQ(p.cwd, "/second");
  EXPECT_EQ(p.git_branch, "b1");

  p = parse({u1, u2, relocated, worktree});
  EXPECT_EQ(p.cwd, "/wt");
  EXPECT_EQ(p.git_branch, "feat");

  // The null session withdraws the worktree, so the relocated folder returns as cwd and the branch
  // falls back to the replayed b1.
  p = parse({u1, u2, relocated, worktree, R"({"type":"worktree-state","worktreeSession":null})"});
  EXPECT_EQ(p.cwd, "/moved");
  EXPECT_EQ(p.git_branch, "b1");

  p = parse({u1, name_model});
  EXPECT_EQ(p.model, "named");
  // A blank name states "", which withdraws "named", so no model remains.
  p = parse({u1, name_model, R"({"type":"runtime-config","model":{"name":" "}})"});
  EXPECT_FALSE(p.model.has_value());
  p = parse({u1, name_model, assistant("a1", "u1", R"({"model":"<synthetic>","content":"x"})")});
  EXPECT_EQ(p.model, "named");
  p = parse({u1, name_model, assistant("a1", "u1", R"({"model":" real ","content":"x"})")});
  EXPECT_EQ(p.model, "real");
}

TEST_F(QoderParseTest, LongUserTextIsClippedOnACharacterBoundary) {
  // One byte of "a" and then two-byte characters until at least 40000 bytes. The clip at 32767
  // bytes, that is 1 + 2 × 16383, falls on a character boundary, and the marker follows it.
  std::string text = "a";
  while (text.size() < 40000) text += "\u00e9";
  const auto p = parse({user("u1", "", text)});
  ASSERT_EQ(p.messages.size(), 1u);
  const auto& m = p.messages[0];
  EXPECT_TRUE(m.truncated);
  EXPECT_TRUE(m.text.ends_with("\n\u2026 (truncated)"));
  EXPECT_EQ(m.text.size(), 32767 + std::string("\n\u2026 (truncated)").size());
}

TEST_F(QoderParseTest, MissingFileFails) {
  // Opening a file that does not exist throws rather than returning an empty parse.
  EXPECT_THROW(parse_qoder_jsonl(dir_ / "missing.jsonl", Images::Off), Error);
}

TEST_F(QoderParseTest, ImagesOnlyWhenAskedFor) {
  const std::string line =
      R"({"type":"user","uuid":"u1","message":{"content":[{"type":"text","text":"see"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]}})";
  // With images on, the base64 image part becomes one image on the message; with them off, the
  // message keeps its text but gets no images.
  const auto on = parse({line}, Images::On);
  ASSERT_EQ(on.messages.size(), 1u);
  EXPECT_EQ(on.messages[0].images.size(), 1u);
  const auto off = parse({line}, Images::Off);
  ASSERT_EQ(off.messages.size(), 1u);
  EXPECT_TRUE(off.messages[0].images.empty());
}

}  // namespace
}  // namespace lirn::qoder
