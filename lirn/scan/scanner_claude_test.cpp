// The scan over a real agent home: the roster's Claude Code adapter, fixture sessions
// and a new index.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lirn/adapters/roster.hpp"
#include "lirn/scan/scan_test_support.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/store.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The base modification time the fixture sources are stamped with; the offsets below (+3000,
// +2000, +1000, and +5000 later) give each source its own mtime, so a rewrite is seen as a change.
constexpr int64_t kOld = 1741000000000;
// Home-relative project folder that the three copied fixtures and the login companion tree are
// placed under.
constexpr const char* kApp = ".claude/projects/-home-dev-app/";

// Builds a home with four Claude Code sessions: three copied from fixtures and one web session
// written inline.
class ScanClaudeHome : public scan_test::HomeScanFixture {
 protected:
  void SetUp() override {
    // The login session gets a folder of the same stem beside its file, stamped with the older
    // kOld.
    home.add_file("claude-code/projects/-home-dev-app/5f0c2a1e-login.jsonl", std::string(kApp) + "5f0c2a1e-login.jsonl",
                  kOld + 3000);
    home.add_tree("claude-code/projects/-home-dev-app/5f0c2a1e-login", std::string(kApp) + "5f0c2a1e-login", kOld);
    home.add_file("claude-code/projects/-home-dev-app/bad-line.jsonl", std::string(kApp) + "bad-line.jsonl", kOld + 2000);
    home.add_file("claude-code/projects/-home-dev-app/meta-only.jsonl", std::string(kApp) + "meta-only.jsonl", kOld + 1000);
    // Two records, a user question and an assistant reply whose usage is 3 input and 4 output
    // tokens; the first test expects this session's row to show 2 messages, 7 tokens (3 + 4), the
    // reply's model, and the question as its title.
    home.write(".claude/projects/-home-dev-web/7d1e.jsonl",
               R"({"type":"user","cwd":"/home/dev/web","timestamp":"2025-03-03T08:00:00Z","message":{"role":"user","content":"Why is the zebra chart blank?"}})"
               "\n"
               R"({"type":"assistant","timestamp":"2025-03-03T08:00:02Z","message":{"id":"m1","model":"claude-haiku-4","usage":{"input_tokens":3,"output_tokens":4},"content":"The zebra series has no data."}})"
               "\n",
               kOld);
  }

  // Message ids of one session in id order, so that two calls can show whether a scan rewrote that
  // session's messages.
  std::vector<std::string> message_ids(const std::string& key) {
    return rows("SELECT id FROM messages WHERE session_key = '" + key + "' ORDER BY id");
  }
};

// The count scan_home returns goes up only for sessions that are parsed and written; the scan
// after a deletion returns 0 even though it removes a row.
TEST_F(ScanClaudeHome, IndexesEverySessionOnceAndThenOnlyWhatChanged) {
  EXPECT_EQ(scan_home(), 4u);
  EXPECT_THAT(stderr_lines, IsEmpty());
  // Columns are joined with '|', and IFNULL turns a missing token count or model into '-';
  // meta-only has no project path and no messages.
  EXPECT_THAT(rows("SELECT key, title, project_path, message_count, IFNULL(tokens_used, '-'), IFNULL(model, '-') "
                   "FROM sessions ORDER BY key"),
              ElementsAre("claude-code:5f0c2a1e-login|Login fix|/home/dev/app|4|142|claude-sonnet-4",
                          "claude-code:7d1e|Why is the zebra chart blank?|/home/dev/web|2|7|claude-haiku-4",
                          "claude-code:bad-line|first question|/home/dev/other|3|-|-",
                          "claude-code:meta-only|Only a title||0|-|-"));
  // Quick-metadata rows are written with time 0 until a full parse, so the source's own mtime here
  // shows that meta-only was fully parsed.
  EXPECT_EQ(rows("SELECT file_mtime FROM sessions WHERE key = 'claude-code:meta-only'"),
            std::vector<std::string>{std::to_string(kOld + 1000)});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages WHERE session_key = 'claude-code:5f0c2a1e-login'"),
            std::vector<std::string>{"4"});
  EXPECT_THAT(search("zebra series"), ElementsAre("claude-code:7d1e"));
  EXPECT_THAT(search("subagent to check"), ElementsAre("claude-code:5f0c2a1e-login"));
  EXPECT_THAT(search("sidechain prompt"), IsEmpty());  // subagent lines are not indexed with the session
  // Every indexed message has exactly one full-text row, so the two counts match.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages").front(), rows("SELECT COUNT(*) FROM messages_fts").front());

  // Nothing changed: nothing is parsed or written.
  const auto login_ids = message_ids("claude-code:5f0c2a1e-login");
  const auto web_ids = message_ids("claude-code:7d1e");
  // Every mtime and size matches the index, so the second scan parses nothing and raises no
  // sessions-changed event.
  EXPECT_EQ(scan_home(), 0u);
  EXPECT_EQ(events.changed, 0);
  EXPECT_EQ(message_ids("claude-code:5f0c2a1e-login"), login_ids);

  // One file touched: that one alone is parsed again.
  home.write(".claude/projects/-home-dev-web/7d1e.jsonl",
             R"({"type":"user","cwd":"/home/dev/web","message":{"role":"user","content":"Why is the giraffe chart blank?"}})"
             "\n",
             kOld + 5000);
  // Only the web file has a new mtime and size, so it is the only source that counts as changed;
  // its message ids differ because its rows were rewritten.
  EXPECT_EQ(scan_home(), 1u);
  EXPECT_THAT(search("zebra"), IsEmpty());
  EXPECT_THAT(search("giraffe"), ElementsAre("claude-code:7d1e"));
  EXPECT_EQ(message_ids("claude-code:5f0c2a1e-login"), login_ids);
  EXPECT_NE(message_ids("claude-code:7d1e"), web_ids);

  // One file deleted: its session leaves the index, the others stay.
  std::filesystem::remove(home / (std::string(kApp) + "bad-line.jsonl"));
  // The deleted path is no longer among the seen sources, so its stored session is removed; the
  // scan writes nothing.
  EXPECT_EQ(scan_home(), 0u);
  EXPECT_THAT(rows("SELECT key FROM sessions ORDER BY key"),
              ElementsAre("claude-code:5f0c2a1e-login", "claude-code:7d1e", "claude-code:meta-only"));
  EXPECT_THAT(search("first question"), IsEmpty());
  EXPECT_EQ(message_ids("claude-code:5f0c2a1e-login"), login_ids);
}

TEST_F(ScanClaudeHome, HiddenSessionStaysOutUntilRestored) {
  scan_home();
  // With true, the session is removed and kept out: the next scan writes nothing even though its
  // source is still listed.
  store->remove_session("claude-code:7d1e", true);
  EXPECT_EQ(scan_home(), 0u);
  EXPECT_THAT(search("zebra"), IsEmpty());

  store->restore_session("claude-code:7d1e");
  // After restore_session, the next scan writes the session again from its unchanged source.
  EXPECT_EQ(scan_home(), 1u);
  EXPECT_THAT(search("zebra series"), ElementsAre("claude-code:7d1e"));
}

}  // namespace
}  // namespace lirn
