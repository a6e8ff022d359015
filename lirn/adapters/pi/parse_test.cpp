/*
 * Checks parse_pi_jsonl and build_meta on small session files written to a temporary path. It
 * covers which lines count as unusable, how header members are taken or ignored, how an untimed
 * message affects the latest time, and that the image budget is unarmed again after a parse. It
 * also checks what metadata a parse yields.
 */
#include "lirn/adapters/pi/parse.hpp"

#include <gtest/gtest.h>

#include "lirn/adapters/images.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/jsonl_file.hpp"

namespace lirn::pi {
namespace {

// A header with id s1 and cwd /w. Its timestamp reads as 1735689600000 ms, the started_at these
// cases expect.
constexpr const char* kSession = R"({"type":"session","id":"s1","cwd":"/w","timestamp":"2025-01-01T00:00:00Z"})";
// A user message timed 5 s after the header, so 1735689600000 + 5000 = 1735689605000 is the
// updated_at that most cases check.
constexpr const char* kHello = R"({"type":"message","timestamp":"2025-01-01T00:00:05Z","message":{"role":"user","content":"hello"}})";

// Images default to Off, so only a case that asks for them arms the image budget.
PiParse parse_lines(const std::string& body, Images images = Images::Off) {
  return testing::parse_temp_file("s.jsonl", body, [&](const std::string& path) { return parse_pi_jsonl(path, images); });
}

TEST(PiParseTest, CountsEachUnusableLineOnce) {
  struct Case {
    const char* name;
    std::string line;
    uint32_t unknown;
  };
  // Some cases add nothing to the count. Bookkeeping entries, hidden custom messages and a bad
  // UTF-8 byte inside a string each count 0. A bad byte outside any string, nesting 200 levels
  // deep, and a message with no role or a system role each count as one unusable line.
  const Case cases[] = {
      {"blank line", "   \t", 0},
      {"model change", R"({"type":"model_change","modelId":"x"})", 0},
      {"thinking level change", R"({"type":"thinking_level_change"})", 0},
      {"summary without text", R"({"type":"branch_summary"})", 0},
      {"bookkeeping entries", R"({"type":"label","label":"x"})" "\n" R"({"type":"custom","data":{}})", 0},
      {"hidden custom message", R"({"type":"custom_message","display":false,"content":"x"})", 0},
      {"unknown type", R"({"type":"mystery"})", 1},
      {"type not a string", R"({"type":3})", 1},
      {"no type", R"({"message":{"role":"user","content":"x"}})", 1},
      {"not an object", R"([1,2])", 1},
      {"broken JSON", R"({"type":"message",)", 1},
      {"bad UTF-8 in a string", "{\"type\":\"custom\",\"x\":\"\xc3\"}", 0},
      {"bad UTF-8 outside strings", "{\"type\":\"custom\",\"x\":\"y\"}\xc3", 1},
      {"too deeply nested", R"({"type":"message","message":)" + std::string(200, '[') + std::string(200, ']') + "}", 1},
      {"message record without message", R"({"type":"message","timestamp":"2025-01-01T00:00:09Z"})", 1},
      {"system message", R"({"type":"message","message":{"role":"system","content":"x"}})", 1},
      {"message without role", R"({"type":"message","message":{"content":"x"}})", 1},
  };
  for (const auto& c : cases) {
    // Each line sits between the header and kHello. This shows that a bad line neither drops the
    // message after it nor changes that message's time.
    const auto parse = parse_lines(std::string(kSession) + "\n" + c.line + "\n" + kHello + "\n");
    EXPECT_EQ(parse.unknown_lines, c.unknown) << c.name;
    EXPECT_EQ(parse.messages.size(), 1u) << c.name;
    EXPECT_EQ(parse.updated_at, 1735689605000) << c.name;
  }
}

TEST(PiParseTest, SessionRecordMembers) {
  struct Case {
    const char* name;
    std::string lines;
    std::optional<std::string> id;
    std::string cwd;
    int64_t started_at;
  };
  // A second session record replaces the id but keeps the cwd and time it lacks. A non-string id
  // or an empty id leaves id unset.
  const Case cases[] = {
      {"all members", kSession, "s1", "/w", 1735689600000},
      {"unreadable time", R"({"type":"session","id":"s1","timestamp":"yesterday"})", "s1", "", 0},
      {"later record keeps absent members",
       std::string(kSession) + "\n" + R"({"type":"session","id":"s2"})", "s2", "/w", 1735689600000},
      {"non-string members ignored", R"({"type":"session","id":7,"cwd":null,"timestamp":5})", std::nullopt, "", 0},
      {"empty id ignored", R"({"type":"session","id":""})", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    const auto parse = parse_lines(c.lines + "\n");
    EXPECT_EQ(parse.id, c.id) << c.name;
    EXPECT_EQ(parse.cwd, c.cwd) << c.name;
    EXPECT_EQ(parse.started_at, c.started_at) << c.name;
    EXPECT_EQ(parse.unknown_lines, 0u) << c.name;
  }
}

TEST(PiParseTest, MessageWithoutTimeIsKeptWithoutRaisingTheLatestTime) {
  // The second message has no timestamp. It is kept with seq 1, but updated_at stays at kHello's
  // 1735689605000.
  const auto parse = parse_lines(std::string(kHello) + "\n" + R"({"type":"message","message":{"role":"user","content":"later"}})" + "\n");
  ASSERT_EQ(parse.messages.size(), 2u);
  EXPECT_EQ(parse.messages[1].timestamp, std::nullopt);
  EXPECT_EQ(parse.messages[1].seq, 1);
  EXPECT_EQ(parse.updated_at, 1735689605000);
}

TEST(PiParseTest, ImageBudgetIsArmedOnlyForTheParse) {
  // Checking that the budget is unarmed beforehand shows that the parse disarmed what it armed.
  ASSERT_FALSE(image_budget_remaining());
  (void)parse_lines(std::string(kHello) + "\n", Images::On);
  EXPECT_FALSE(image_budget_remaining());
}

TEST(PiParseTest, BuildMetaCountsOnlyTextMessages) {
  auto parse = parse_lines(
      std::string(kSession) + "\n" +
      R"({"type":"message","message":{"role":"user","content":"<environment_context>x</environment_context>"}})" + "\n" +
      kHello + "\n");
  // The fields are native id, path, mtime 42 and size 7. created_at comes from the header
  // (1735689600000), not from the mtime.
  const SessionFileRef ref{"file", "/p/file.jsonl", 42, 7, AgentId::Omp};
  // The environment_context message is neither counted nor used as the title. The key uses the
  // header's id s1 rather than the ref's "file".
  const auto meta = build_meta(AgentId::Omp, ref, parse);
  EXPECT_EQ(meta.key, "omp:s1");
  EXPECT_EQ(meta.message_count, 1);
  EXPECT_EQ(meta.title, "hello");
  EXPECT_EQ(meta.created_at, 1735689600000);
  EXPECT_EQ(meta.updated_at, 1735689605000);
  EXPECT_EQ(meta.file_size, 7);
}

}  // namespace
}  // namespace lirn::pi
