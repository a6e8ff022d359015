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

}  // namespace
}  // namespace lirn
