#include "lirn/cli/index_command.hpp"

#include <gtest/gtest.h>

namespace lirn::cli {
namespace {

constexpr const char* kLaunch = "Launch Lirn to keep it current — it watches the agents' files while it runs.";

TEST(IndexSummary, StatesWhatWasLeftOutAndFailsWhenWritesFailed) {
  const struct {
    const char* name;
    int64_t sessions;
    size_t agents;
    ScanSummary scan;
    std::string lines;  // before the last sentence
    uint8_t code;
  } cases[] = {
      {"clean", 12, 3, {.listed = 12, .parsed = 12, .written = 12},
       "Indexed 12 sessions from 3 agents into /data/lirn.db.\n", 0},
      {"one of each", 1, 1, {.listed = 1, .parsed = 1, .written = 1},
       "Indexed 1 session from 1 agent into /data/lirn.db.\n", 0},
      {"parse failures and an unreadable store", 4, 2,
       {.listed = 7, .parsed = 7, .written = 4, .parse_failures = 3, .unreadable = 1},
       "Indexed 4 sessions from 2 agents into /data/lirn.db.\n"
       "Not indexed: 3 sessions could not be parsed; 1 folder, store or row could not be read (the [scanner] lines "
       "above say which).\n",
       0},
      {"failed writes", 5, 1, {.listed = 6, .parsed = 6, .written = 5, .write_failures = 1, .skipped_rows = 2},
       "Indexed 5 sessions from 1 agent into /data/lirn.db.\n"
       "Not indexed: 1 session could not be written; 2 store rows naming no session could not be read (the [scanner] "
       "lines above say which).\n",
       1},
      {"only store rows without a session, which no line names", 5, 1,
       {.listed = 5, .parsed = 5, .written = 5, .skipped_rows = 2},
       "Indexed 5 sessions from 1 agent into /data/lirn.db.\n"
       "Not indexed: 2 store rows naming no session could not be read.\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Output out = index_summary("/data/lirn.db", c.sessions, c.agents, c.scan);
    EXPECT_EQ(out.text, c.lines + kLaunch);
    EXPECT_FALSE(out.to_stderr);
    EXPECT_EQ(out.exit_code, c.code);
  }
}

}  // namespace
}  // namespace lirn::cli
