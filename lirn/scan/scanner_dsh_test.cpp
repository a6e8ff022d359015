// The scan over DeepSeek Harness sessions whose logs move to a newer format generation,
// with the roster's adapter and fixture sessions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/scan/scan_test_support.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/store.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kOld = 1741000000000;
constexpr const char* kKey = "dsh:ses-login";

class ScanDshHome : public scan_test::HomeScanFixture {
 protected:
  const std::string dir = ".dsh/sessions/proj/ses-login/";
};

// The frozen log of the older generation stays beside the new one: the index follows
// the new log under the same key, with what the user marked kept.
TEST_F(ScanDshHome, AMigratedLogTakesOverItsSessionInTheIndex) {
  home.add_file("dsh/session.jsonl", dir + "session.jsonl", kOld);
  EXPECT_EQ(scan_home(), 1u);
  EXPECT_THAT(rows("SELECT key, file_path, message_count FROM sessions"),
              ElementsAre(std::string(kKey) + "|" + (home / dir) + "session.jsonl|2"));
  EXPECT_THAT(search("keeping the query"), IsEmpty());
  store->set_user_data(kKey, true, std::nullopt);

  home.add_file("dsh/session.v4.jsonl", dir + "session.v4.jsonl", kOld + 30000);
  EXPECT_EQ(scan_home(), 1u);
  EXPECT_THAT(stderr_lines, IsEmpty());
  EXPECT_THAT(rows("SELECT key, file_path, message_count FROM sessions"),
              ElementsAre(std::string(kKey) + "|" + (home / dir) + "session.v4.jsonl|4"));
  EXPECT_THAT(search("keeping the query"), ElementsAre(kKey));
  EXPECT_THAT(rows("SELECT favorite FROM user_data WHERE session_key = 'dsh:ses-login'"), ElementsAre("1"));

  EXPECT_EQ(scan_home(), 0u);
}

// A new generation's log the agent has only just created beside the complete one (or
// is rewriting) says so on standard error, and the session stays in the index from the
// newest log that can be read.
TEST_F(ScanDshHome, ANewerLogThatCannotBeUsedYetLeavesTheSessionIndexed) {
  home.add_file("dsh/session.v4.jsonl", dir + "session.v4.jsonl", kOld);
  const std::string v5 = home.write(dir + "session.v5.jsonl", "", kOld + 1000);
  const std::string line =
      "[scanner] could not read " + v5 + ": it is empty; session.v4.jsonl is read in its place";
  EXPECT_EQ(scan_home(), 1u);
  EXPECT_THAT(stderr_lines, ElementsAre(line));
  EXPECT_THAT(rows("SELECT key, file_path, message_count FROM sessions"),
              ElementsAre(std::string(kKey) + "|" + (home / dir) + "session.v4.jsonl|4"));

  home.add_file("dsh/session.v4.jsonl", dir + "session.v5.jsonl", kOld + 2000);
  EXPECT_EQ(scan_home(), 1u);
  EXPECT_THAT(stderr_lines, IsEmpty());
  EXPECT_THAT(rows("SELECT file_path FROM sessions"), ElementsAre(v5));

  // Emptied while being rewritten: what the index holds from it is kept, as for any
  // source that cannot be read, rather than replaced by the older log's copy.
  home.write(dir + "session.v5.jsonl", "", kOld + 3000);
  scan_home();
  EXPECT_THAT(stderr_lines, ElementsAre(line));
  EXPECT_THAT(rows("SELECT key, message_count FROM sessions"), ElementsAre(std::string(kKey) + "|4"));
}

}  // namespace
}  // namespace lirn
