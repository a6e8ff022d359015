/*
 * Checks the record helpers and the agent id type. Keys are joined without escaping, and every
 * agent id round-trips through its text and index in a fixed order. Only exact spellings parse,
 * text is collapsed and cut by characters, and from_meta takes file-system values when usable and
 * stored ones otherwise.
 */
#include "lirn/model/records.hpp"

#include <gtest/gtest.h>

#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// The build fails if AgentId grows past one byte.
static_assert(sizeof(AgentId) == 1);

TEST(SessionKey, JoinsItsPartsWithoutEscaping) {
  struct Case {
    std::string host, native, key;
  };
  const Case cases[] = {
      {"", "019a-77", "codex:019a-77"},
      {"devbox", "019a-77", "codex:devbox:019a-77"},
      {"", "a:b", "codex:a:b"},
      {"me@devbox", "x:y", "codex:me@devbox:x:y"},
      {"", "", "codex:"},
  };
  // With an empty host and an empty native id the key is still the agent name and a colon, as the
  // last case shows.
  for (const auto& c : cases) EXPECT_EQ(session_key(AgentId::Codex, c.host, c.native), c.key);
  EXPECT_EQ(session_key(AgentId::ClaudeCode, "", "s"), "claude-code:s");
}

TEST(AgentIdNames, EveryIdRoundTripsInTheFixedOrder) {
  const std::pair<const char*, const char*> table[] = {
      {"claude-code", "Claude Code"}, {"codex", "Codex"},       {"grok", "Grok Build"},
      {"dsh", "DeepSeek Harness"},    {"cursor", "Cursor"},     {"opencode", "OpenCode"},
      {"pi", "Pi"},                   {"omp", "Oh My Pi"},      {"kiro", "Kiro"},
      {"kimi", "Kimi Code"},          {"gemini", "Gemini CLI"}, {"copilot", "Copilot CLI"},
      {"antigravity", "Antigravity CLI"}, {"qoder", "Qoder CLI"}, {"hermes", "Hermes Agent"},
      {"openclaw", "OpenClaw"},
  };
  // The table's order is the order of AgentId::all(): row i must have index() i, so a new agent
  // needs its row at the same place.
  ASSERT_EQ(AgentId::all().size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    const auto agent = AgentId::from_str(table[i].first);
    ASSERT_TRUE(agent) << table[i].first;
    EXPECT_EQ(agent->index(), i);
    EXPECT_EQ(AgentId::all()[i], *agent);
    EXPECT_EQ(agent->as_str(), table[i].first);
    EXPECT_EQ(agent->display_name(), table[i].second);
  }
}

TEST(AgentIdNames, OnlyExactIdsAreRecognised) {
  for (const char* text : {"CODEX", "Codex", "", " codex", "codex ", "cod", "claude", "claude_code", "Claude Code"}) {
    EXPECT_FALSE(AgentId::from_str(text)) << '"' << text << '"';
  }
  // A six-byte view ending in a NUL must not match "codex", as it would if it were read as a C
  // string.
  EXPECT_FALSE(AgentId::from_str(std::string_view("codex\0", 6)));
}

TEST(TextForms, RolesAndKinds) {
  EXPECT_EQ(as_str(Role::User), "user");
  EXPECT_EQ(as_str(Role::Assistant), "assistant");
  EXPECT_EQ(as_str(Role::System), "system");
  EXPECT_EQ(as_str(MessageKind::Text), "text");
  EXPECT_EQ(as_str(MessageKind::Meta), "meta");
  EXPECT_EQ(as_str(MessageKind::CompactSummary), "compact-summary");
  for (Role r : {Role::User, Role::Assistant, Role::System}) EXPECT_EQ(role_from_str(as_str(r)), r);
  EXPECT_FALSE(role_from_str("User"));
}

TEST(OneLine, CollapsesAndCutsByCharacters) {
  const std::string e_acute = "\xC3\xA9";   // 2 bytes
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string eleven_two_byte, ten_two_byte;
  for (int i = 0; i < 11; ++i) eleven_two_byte += e_acute;
  for (int i = 0; i < 10; ++i) ten_two_byte += e_acute;
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // Ten two-byte letters cut at 10 keep all 20 bytes, and max 0 on nonempty text leaves only the
  // ellipsis, since zero characters are kept and the text was longer.
  const Case cases[] = {
      {"  fix\nthe\tbuild", 80, "fix the build"},
      {"abcdefghijkl", 10, "abcdefghij" + ellipsis},
      {"abcdefghij", 10, "abcdefghij"},
      {"", 10, ""},
      {" \t\n\r ", 10, ""},
      {eleven_two_byte, 10, ten_two_byte + ellipsis},
      {ten_two_byte, 10, ten_two_byte},
      // Unicode white space (no-break space, ideographic space) separates words too.
      {"a\xC2\xA0\xC2\xA0" "b\xE3\x80\x80" "c", 10, "a b c"},
      {"\xF0\x9F\x94\xA7\xF0\x9F\x94\xA7\xF0\x9F\x94\xA7", 2, "\xF0\x9F\x94\xA7\xF0\x9F\x94\xA7" + ellipsis},
      {"ab", 0, ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text, c.max), c.expected) << c.text;
}

TEST(FromMeta, AsksTheFileSystemAndFallsBackToTheStoredValues) {
  fs::TempDir dir;
  const std::string live = dir / "live.jsonl";
  const std::string old = dir / "old.jsonl";
  fs::write_file(live, "12345");
  fs::set_mtime_ms(live, 1700000000123);
  fs::write_file(old, "1");
  // A time before the epoch is what from_meta treats as unusable.
  fs::set_mtime_ms(old, -5000);  // before the epoch

  struct Case {
    std::string path;
    int64_t mtime, size;
  };
  const Case cases[] = {
      {live, 1700000000123, 5},
      {old, 42, 1},                                  // unusable time: the stored one
      {dir / "deleted.jsonl", 42, 900},              // gone: both stored values
      {dir / "store.db#ses_1", 42, 900},             // store-backed session path
  };
  // Every case stores updated_at 42 and file_size 900, so an expected 42 or 900 marks a fallback;
  // the "#ses_1" path names no file, so both stored values come back.
  for (const auto& c : cases) {
    SessionMeta m;
    m.agent = AgentId::Kimi;
    m.native_id = "n1";
    m.file_path = c.path;
    m.updated_at = 42;
    m.file_size = 900;
    const auto ref = SessionFileRef::from_meta(m);
    EXPECT_EQ(ref, (SessionFileRef{"n1", c.path, c.mtime, c.size, AgentId::Kimi})) << c.path;
  }
}

}  // namespace
}  // namespace lirn
