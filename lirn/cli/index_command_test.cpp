/*
 * Tests for the index command: the text and exit code of index_summary across scan outcomes,
 * index_path_refusal against real entries in a temporary folder, and run_index's removal of store
 * copies that killed processes left. Each table row runs under SCOPED_TRACE so a failure names its
 * row. The run_index test points TMPDIR and LIRN_HOME at fresh temporary folders through EnvGuard,
 * so every copy and the agent home belong to the test alone. The guards put the variables back
 * when they go.
 */
#include "lirn/cli/index_command.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lirn/adapters/sqlite_ro_testing.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/holding_child.hpp"

namespace lirn::cli {
namespace {

// Every summary ends with this sentence and no line feed after it, so each case compares lines +
// kLaunch.
constexpr const char* kLaunch = "Launch Lirn to keep it current — it watches the agents' files while it runs.";

TEST(IndexSummary, StatesWhatWasLeftOutAndFailsWhenWritesFailed) {
  const struct {
    const char* name;
    int64_t sessions;
    size_t agents;
    ScanSummary scan;
    // Each line ends in a line feed; the "Not indexed" line is present only when the scan counted
    // something left out.
    std::string lines;  // before the last sentence
    // Only the row with a write failure expects 1: parse failures, unreadable entries, shared keys
    // and skipped rows all leave it 0.
    uint8_t code;
  } cases[] = {
      {"clean", 12, 3, {.listed = 12, .parsed = 12, .written = 12},
       "Indexed 12 sessions from 3 agents into /data/lirn.db.\n", 0},
      {"one of each", 1, 1, {.listed = 1, .parsed = 1, .written = 1},
       "Indexed 1 session from 1 agent into /data/lirn.db.\n", 0},
      {"parse failures and an unreadable store", 4, 2,
       {.listed = 7, .parsed = 7, .written = 4, .parse_failures = 3, .unreadable = 1},
       "Indexed 4 sessions from 2 agents into /data/lirn.db.\n"
       "Not indexed: 3 sessions could not be parsed; 1 file, folder, store or row could not be read (the [scanner] "
       "lines above say which).\n",
       0},
      {"failed writes", 5, 1, {.listed = 6, .parsed = 6, .written = 5, .write_failures = 1, .skipped_rows = 2},
       "Indexed 5 sessions from 1 agent into /data/lirn.db.\n"
       "Not indexed: 1 session could not be written; 2 store rows naming no session could not be read (the [scanner] "
       "lines above say which).\n",
       1},
      {"a source left out for another of its session key", 1, 1, {.listed = 2, .parsed = 2, .written = 1, .shared_keys = 1},
       "Indexed 1 session from 1 agent into /data/lirn.db.\n"
       "Not indexed: 1 source left out for another of the same session key (the [scanner] lines above say which).\n",
       0},
      {"only store rows without a session, which no line names", 5, 1,
       {.listed = 5, .parsed = 5, .written = 5, .skipped_rows = 2},
       "Indexed 5 sessions from 1 agent into /data/lirn.db.\n"
       "Not indexed: 2 store rows naming no session could not be read.\n",
       0},
  };
  // Every row is printed to standard output, whatever it reports as not indexed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Output out = index_summary("/data/lirn.db", c.sessions, c.agents, c.scan);
    EXPECT_EQ(out.text, c.lines + kLaunch);
    EXPECT_FALSE(out.to_stderr);
    EXPECT_EQ(out.exit_code, c.code);
  }
  // The path holds a line feed followed by words that copy the final sentence; the summary shows
  // it as \x0a, so the path cannot start a line of its own.
  const Output named = index_summary("/data/a\nLaunch Lirn.db", 1, 1, {.listed = 1, .parsed = 1, .written = 1});
  EXPECT_EQ(named.text, std::string("Indexed 1 session from 1 agent into /data/a\\x0aLaunch Lirn.db.\n") + kLaunch);
}

// Only a missing entry is built over, and only a file (or a link to one) is an index
// that already exists; anything else would be "built" into a folder or a device and
// then reported as an existing index.
TEST(IndexPathRefusal, OnlyNothingOrAFileIsAcceptable) {
  // Fixtures for every kind of entry the refusal distinguishes, all inside one temporary folder.
  const fs::TempDir dir;
  fs::write_file(dir / "index.db", "an index");
  ::mkdir((dir / "folder").c_str(), 0700);
  // A named pipe: neither a folder nor a file, so it is refused as a pipe.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Relative link targets resolve against the link's own folder, so to-file reaches index.db
  // beside it.
  ASSERT_EQ(::symlink("index.db", (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("folder", (dir / "to-folder").c_str()), 0);
  // The target does not exist, so this link is dangling; its refusal asks for the path of a new
  // file instead of adding the usual ending.
  ASSERT_EQ(::symlink("gone/lirn.db", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "to-device").c_str()), 0);
  // A link to itself: resolving it fails, and the expected message carries the system's text for
  // too many levels of links.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  // Every refusal ends with this phrase, except the dangling link's.
  const std::string give = "; give --db the path of a file";
  // "the index path <path><why>"
  const auto refused = [](const std::string& path, const std::string& why) { return "the index path " + path + why; };
  const std::string link = " is a symbolic link to ";
  const struct {
    std::string path;
    std::optional<std::string> refusal;
  } cases[] = {
      {dir / "new.db", std::nullopt},
      {dir / "new/folder/lirn.db", std::nullopt},
      {dir / "index.db", std::nullopt},
      {dir / "to-file", std::nullopt},
      // A parent that is a file: the build says so when it cannot make the folder.
      {dir / "index.db/lirn.db", std::nullopt},
      {dir / "new/", refused(dir / "new/", " names a folder (it ends in \"/\")" + give)},
      {dir / "index.db/", refused(dir / "index.db/", " names a folder (it ends in \"/\")" + give)},
      {dir / "folder/.", refused(dir / "folder/.", " names a folder (it ends in \".\")" + give)},
      {dir / "new/..", refused(dir / "new/..", " names a folder (it ends in \"..\")" + give)},
      {"..", refused("..", " names a folder (it ends in \"..\")" + give)},
      {dir / "folder", refused(dir / "folder", " is a folder, not a file" + give)},
      {"/dev/null", refused("/dev/null", " is a character device, not a file" + give)},
      {dir / "pipe", refused(dir / "pipe", " is a named pipe, not a file" + give)},
      {dir / "to-folder", refused(dir / "to-folder", link + "folder, which is a folder, not a file" + give)},
      {dir / "to-device",
       refused(dir / "to-device", link + "/dev/null, which is a character device, not a file" + give)},
      {dir / "dangling",
       refused(dir / "dangling", link + "gone/lirn.db, which does not exist; give --db the path of a new file")},
      {dir / "loop",
       refused(dir / "loop", link + "loop, which cannot be read: Too many levels of symbolic links" + give)},
  };
  // std::nullopt means the build may go ahead: nothing is there yet, or a file that counts as an
  // existing index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(index_path_refusal(c.path), c.refusal);
  }
}

// Every run removes the store copies that processes killed while they read them left in
// the temporary folder, whatever becomes of the index (only a build used to); a running
// process's copy stays.
TEST(RunIndex, RemovesTheCopiesOfKilledProcessesWhateverTheIndex) {
  // dir holds the agent home, the folder and the junk store; tmp is what TMPDIR names, so it holds
  // only the copies this test makes.
  const fs::TempDir dir;
  const fs::TempDir tmp("lirn-tmpdir-");
  const testing::EnvGuard tmpdir("TMPDIR", tmp.path());
  ::mkdir((dir / "home").c_str(), 0700);
  ::mkdir((dir / "folder").c_str(), 0700);
  const testing::EnvGuard home("LIRN_HOME", dir / "home");
  // Not an SQLite database; the holder only needs a file to copy.
  const std::string junk = dir / "junk.db";
  fs::write_file(junk, "not sqlite");
  // The names come back sorted so that the comparison with live_copy does not depend on directory
  // order.
  const auto names_in = [&tmp] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto copy_and_hold = testing::store_copy_holder(junk, "hermes");
  // The live holder keeps its copy for the whole test; it is the copy that must survive every run.
  testing::HoldingChild live(copy_and_hold);
  const auto live_copy = names_in();
  ASSERT_EQ(live_copy.size(), 1u);
  // The copy's name carries the agent name and the holder's pid, as checked here.
  EXPECT_TRUE(live_copy[0].starts_with(fmt::format("lirn-hermes-{}-", live.pid()))) << live_copy[0];
  // The rows run in order and share dir/lirn.db: the first run builds it from the empty home (0
  // sessions), and the second finds it already there.
  const struct {
    const char* what;
    std::string db;
    const char* said;
  } cases[] = {
      {"no index yet", dir / "lirn.db", "Indexed 0 sessions"},
      {"an index there", dir / "lirn.db", "An index already exists"},
      {"a path no index can take", dir / "folder", "the index path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh holder is killed for every row, so there is a dead copy to remove before each run.
    testing::HoldingChild killed(copy_and_hold);
    killed.kill();
    // Two copies now: the live holder's and the killed one's.
    ASSERT_EQ(names_in().size(), 2u);
    EXPECT_NE(run_index(c.db).text.find(c.said), std::string::npos);
    // Only the live copy is left, whether the run built, found or refused the index.
    EXPECT_EQ(names_in(), live_copy);
  }
}

}  // namespace
}  // namespace lirn::cli
