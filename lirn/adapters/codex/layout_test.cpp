/*
 * Tests the Codex layout helpers: native ids from rollout stems, bare-store detection, compressed
 * names and listing, home lookup from the environment and path comparison. Files and folders are
 * made in a fresh temporary folder per test.
 */
#include "lirn/adapters/codex/layout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "lirn/util/fs.hpp"

namespace lirn::codex {
namespace {

TEST(CodexLayout, NativeIdOfARolloutStem) {
  // A stem of exactly 28 bytes has nothing after the prefix and stays whole. A space or '_' where
  // the 'T' or '-' belongs also keeps the whole stem.
  const std::pair<std::string, std::string> cases[] = {
      {"rollout-2025-03-01T10-00-00-0195a1b2-main", "0195a1b2-main"},
      {"rollout-2025-03-01T10-00-00-x", "x"},
      {"rollout-2025-03-01T10-00-00-", "rollout-2025-03-01T10-00-00-"},  // nothing after the prefix
      {"rollout-2025-03-01 10-00-00-abc", "rollout-2025-03-01 10-00-00-abc"},
      {"rollout_2025-03-01T10-00-00-abc", "rollout_2025-03-01T10-00-00-abc"},
      {"custom-name", "custom-name"},
      {"", ""},
      // The prefix would end inside a two-byte character: the stem is kept whole.
      {"rollout-2025-03-01T10-00-00\u00e9abc", "rollout-2025-03-01T10-00-00\u00e9abc"},
      {"rollout-2025-03-01T10-00-0\u00e9abc", "abc"},
  };
  // The stem is streamed with a failure, so the failing case can be told apart.
  for (const auto& [stem, id] : cases) EXPECT_EQ(rollout_native_id(stem), id) << stem;
}

// "years" holds a year folder and "files" a rollout file. "linked" reaches its year folder only
// through a symlink.
TEST(CodexLayout, RecognisesABareRolloutStore) {
  fs::TempDir dir;
  const auto make_dir = [&](const std::string& rel) { fs::stdfs::create_directories(dir / rel); };
  const auto touch = [&](const std::string& rel) { fs::write_file(dir / rel, "x"); };

  make_dir("years/2025");
  make_dir("files");
  touch("files/rollout-.jsonl");
  make_dir("linked");
  // The test expects a year folder reached through a symlink to count like a real one.
  ASSERT_EQ(::symlink((dir / "years/2025").c_str(), (dir / "linked/2024").c_str()), 0);
  make_dir("home/sessions/2025");
  make_dir("archive/archived_sessions");
  touch("archive/rollout-a.jsonl");
  make_dir("other/20255");
  make_dir("other/abcd");
  // A file named like a year is no year folder; "rollout-a.json" lacks the ".jsonl" suffix and
  // "a-rollout-.jsonl" lacks the prefix.
  touch("other/2025");
  touch("other/rollout-a.json");
  touch("other/a-rollout-.jsonl");

  for (const char* rel : {"years", "files", "linked"}) EXPECT_TRUE(is_rollout_store(dir / rel)) << rel;
  // "home" and "archive" are homes, so their contents do not matter. "missing" does not exist, and
  // the last path names a file.
  for (const char* rel : {"home", "archive", "other", "missing", "files/rollout-.jsonl"}) {
    EXPECT_FALSE(is_rollout_store(dir / rel)) << rel;
  }
}

TEST(CodexLayout, CompressedRolloutNames) {
  EXPECT_EQ(plain_name("rollout-a.jsonl.zst"), "rollout-a.jsonl");
  EXPECT_EQ(plain_name("rollout-a.jsonl"), "rollout-a.jsonl");
  EXPECT_EQ(other_name("/s/rollout-a.jsonl.zst"), "/s/rollout-a.jsonl");
  EXPECT_EQ(other_name("/s/rollout-a.jsonl"), "/s/rollout-a.jsonl.zst");

  fs::TempDir dir;
  fs::write_file(dir / "packed/rollout-a.jsonl.zst", "x");
  // A folder holding only a compressed rollout is still a store.
  EXPECT_TRUE(is_rollout_store(dir / "packed"));

  // In s/1 the plain file wins over its ".zst" twin. In s/2 the lone compressed rollout stays and
  // its date-time stem yields id "b". "b.jsonl.zst.zst" and "notes.zst" have plain names not
  // ending in ".jsonl".
  fs::write_file(dir / "s/1/rollout-a.jsonl.zst", "x");
  fs::write_file(dir / "s/1/rollout-a.jsonl", "x");
  fs::write_file(dir / "s/2/rollout-2025-01-01T00-00-00-b.jsonl.zst", "x");
  fs::write_file(dir / "s/2/rollout-b.jsonl.zst.zst", "x");
  fs::write_file(dir / "s/2/notes.zst", "x");
  ListingReport report;
  auto refs = list_rollouts(dir / "s", report);
  // Listing order is not relied on, so refs are sorted by path first.
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].path, dir / "s/1/rollout-a.jsonl");
  EXPECT_EQ(refs[1].path, dir / "s/2/rollout-2025-01-01T00-00-00-b.jsonl.zst");
  EXPECT_EQ(refs[1].native_id, "b");
  EXPECT_TRUE(report.unreadable().empty());
}

TEST(CodexLayout, CodexHomeFromTheEnvironment) {
  fs::TempDir dir;
  ::setenv("LIRN_HOME", (dir / "agents").c_str(), 1);
  fs::stdfs::create_directories(dir / "with/archived_sessions");
  fs::stdfs::create_directories(dir / "without/other");
  // A file called "sessions" is not a folder, so this home falls back like "without".
  fs::write_file(dir / "file-only/sessions", "x");

  const std::pair<const char*, std::string> cases[] = {
      {"with", dir / "with"},
      {"without", dir / "agents/.codex"},
      {"file-only", dir / "agents/.codex"},
  };
  for (const auto& [rel, home] : cases) {
    ::setenv("CODEX_HOME", (dir / rel).c_str(), 1);
    EXPECT_EQ(codex_home(), home) << rel;
  }
  ::setenv("CODEX_HOME", "", 1);
  // An empty CODEX_HOME counts as unset.
  EXPECT_EQ(codex_home(), dir / "agents/.codex");
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(codex_home(), dir / "agents/.codex");
}

// Paths match when their components match after "." and repeated slashes go; ".." is not resolved
// and relative never equals absolute.
TEST(CodexLayout, ComparesPathsByComponents) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/./b"));
  EXPECT_FALSE(same_path("a/b", "./a/b"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
  EXPECT_FALSE(same_path("/a/b/..", "/a"));
}

}  // namespace
}  // namespace lirn::codex
