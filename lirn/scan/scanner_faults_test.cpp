// The scan under read and write failures: what it keeps, what it counts, when it stops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lirn/scan/scan_test_support.hpp"

namespace lirn {
namespace {

using scan_test::FailingWriter;
using scan_test::FakeAdapter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two fake adapters: Claude Code sources are files under one root, while opencode sources are rows
// of one database named as store_path + "#id".
class ScannerFaults : public scan_test::ScanFixture {
 protected:
  FakeAdapter& claude = add_adapter(AgentId::ClaudeCode, {"/home/u/.claude/projects"});
  FakeAdapter& opencode = add_adapter(AgentId::Opencode, {"/home/u/.local/share/opencode/opencode.db"});
  const std::string a = "/home/u/.claude/projects/p/a.jsonl";
  // a and b sit in different project folders, p and q, so an unreadable folder p covers a but not
  // b.
  const std::string b = "/home/u/.claude/projects/q/b.jsonl";
  const std::string store_path = "/home/u/.local/share/opencode/opencode.db";
};

TEST_F(ScannerFaults, WhatAListingCouldNotReadKeepsItsIndexedSessions) {
  claude.add("a", a, 1000);
  claude.add("b", b, 1000);
  opencode.add("s1", store_path + "#s1", 1000);
  opencode.add("s2", store_path + "#s2", 1000);
  scan();
  ASSERT_EQ(sessions().size(), 4u);

  struct Case {
    const char* what;
    FakeAdapter* adapter;
    std::string unreadable;
    // Paths that the failing adapter still lists; every other source of that adapter drops out of
    // the listing.
    std::vector<std::string> still_listed;  // the rest of that adapter's sources vanish
    std::vector<std::string> keys_left;
  };
  // Only an unreadable folder that owns no remaining source lets a session go: in the first case
  // b's folder q is readable, so b is removed while a, under p, is kept. In the last case s2's
  // unreadable row keeps s2, and s1 is still listed.
  const Case cases[] = {
      {"a project folder", &claude, "/home/u/.claude/projects/p", {}, {"claude-code:a", "opencode:s1", "opencode:s2"}},
      {"the whole root", &claude, "/home/u/.claude/projects", {}, {"claude-code:a", "claude-code:b", "opencode:s1", "opencode:s2"}},
      {"a whole store", &opencode, store_path, {}, {"claude-code:a", "claude-code:b", "opencode:s1", "opencode:s2"}},
      {"one row of a store", &opencode, store_path + "#s2", {store_path + "#s1"}, {"claude-code:a", "claude-code:b", "opencode:s1", "opencode:s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restored after each case so that every case starts from all four indexed sessions.
    const auto saved = c.adapter->files;
    std::erase_if(c.adapter->files, [&](const SessionFileRef& f) {
      return std::find(c.still_listed.begin(), c.still_listed.end(), f.path) == c.still_listed.end();
    });
    c.adapter->unreadable = {{c.unreadable, "Permission denied"}};

    const auto lines = scan();
    EXPECT_THAT(lines, ::testing::Contains("[scanner] could not read " + c.unreadable + ": Permission denied"));
    std::vector<std::string> keys;
    for (const auto& row : rows("SELECT key FROM sessions ORDER BY key")) keys.push_back(row);
    EXPECT_EQ(keys, c.keys_left);
    EXPECT_EQ(last_summary.unreadable, 1u);

    // Readable again: everything is back, and nothing kept needs a parse.
    c.adapter->files = saved;
    c.adapter->unreadable.clear();
    // The first scan after the restore parses again whatever was removed (b in the first case);
    // the second scan finds every source unchanged.
    scan();
    EXPECT_EQ(sessions().size(), 4u);
    scan();
    EXPECT_EQ(last_summary.parsed, 0u);
    EXPECT_EQ(last_summary.written, 0u);
  }
}

// Each once, and in the summary with the host whose mirror holds it.
TEST_F(ScannerFaults, EachUnreadablePathIsReportedOncePerScan) {
  const std::string mirrored = "/idx/remotes/dev-box/.hermes/state.db";
  FakeAdapter& hermes = add_adapter(AgentId::Hermes, {mirrored}, "dev-box");
  // The same root is listed as unreadable twice; the expected lines and the count of 3 show that
  // it is reported once.
  claude.unreadable = {{"/home/u/.claude/projects", "Input/output error"},
                       {"/home/u/.claude/projects", "Input/output error"}};
  opencode.unreadable = {{store_path, "file is not a database"}};
  hermes.unreadable = {{mirrored, "messages is a view, not a table"}};
  const auto lines = scan();
  // Lines follow adapter order. The host is empty for the local adapters and is the mirror's host
  // for the remote Hermes adapter.
  EXPECT_THAT(lines, ElementsAre("[scanner] could not read /home/u/.claude/projects: Input/output error",
                                 "[scanner] could not read " + store_path + ": file is not a database",
                                 "[scanner] could not read " + mirrored + ": messages is a view, not a table"));
  EXPECT_EQ(last_summary.unreadable, 3u);
  std::vector<std::string> unread;
  for (const auto& u : last_summary.unread) unread.push_back(u.host + "|" + u.path + "|" + u.error);
  EXPECT_THAT(unread, ElementsAre("|/home/u/.claude/projects|Input/output error",
                                  "|" + store_path + "|file is not a database",
                                  "dev-box|" + mirrored + "|messages is a view, not a table"));
}

// A side file that a parse could not read is named and counted; its session is written
// with what the parse could read.
TEST_F(ScannerFaults, ASideFileAParseCouldNotReadIsNamedAndCounted) {
  claude.add("a", a, 1000);
  claude.add("b", b, 1000);
  // Only a's side file fails; both sessions are still written, and the side file adds one to the
  // unreadable count.
  claude.side_files[a] = {{"/home/u/.claude/projects/p/a.json", "Permission denied"}};
  const auto lines = scan();
  EXPECT_THAT(lines, ElementsAre("[scanner] could not read /home/u/.claude/projects/p/a.json: Permission denied"));
  EXPECT_EQ(last_summary.unreadable, 1u);
  EXPECT_EQ(last_summary.written, 2u);
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(ScannerFaults, SummaryCountsWhatHappened) {
  FailingWriter writer(store);
  claude.add("a", a, 1000);
  claude.add("b", b, 1000);
  opencode.add("s1", store_path + "#s1", 1000);
  opencode.add("s2", store_path + "#s2", 1000);
  scan(ScanMode::Incremental, &writer);
  EXPECT_EQ(last_summary.listed, 4u);
  EXPECT_EQ(last_summary.parsed, 4u);
  EXPECT_EQ(last_summary.written, 4u);
  EXPECT_FALSE(last_summary.index_behind());

  // Second scan: a fails to parse, b parses but its write fails, s2 vanishes and its removal
  // fails, and s1 is unchanged and is not parsed.
  claude.failing.insert(a);
  claude.find(a)->mtime_ms = 2000;
  claude.find(b)->mtime_ms = 2000;
  writer.failing_session_keys.insert("claude-code:b");
  opencode.remove(store_path + "#s2");
  writer.failing_removals.insert("opencode:s2");
  const auto lines = scan(ScanMode::Incremental, &writer);
  // listed 3 because s2 is gone; parsed 1 counts only b, since a's failed parse is not counted;
  // the write and removal failures make index_behind true.
  EXPECT_EQ(last_summary.listed, 3u);
  EXPECT_EQ(last_summary.parsed, 1u);
  EXPECT_EQ(last_summary.written, 0u);
  EXPECT_EQ(last_summary.parse_failures, 1u);
  ASSERT_EQ(last_summary.unread.size(), 1u);
  EXPECT_EQ(last_summary.unread[0].path, a);
  EXPECT_EQ(last_summary.unread[0].error, "bad record at line 3");
  EXPECT_EQ(last_summary.write_failures, 1u);
  EXPECT_EQ(last_summary.removal_failures, 1u);
  EXPECT_TRUE(last_summary.index_behind());
  EXPECT_THAT(lines, ::testing::Contains("[scanner] remove failed " + store_path +
                                         "#s2: attempt to write a readonly database"));
}

// The quick metadata now gives a different key (a2) for a path indexed as claude-code:a. The quick
// write is skipped and reported, and the full parse that follows leaves only the a2 row.
TEST_F(ScannerFaults, QuickMetadataSkippedForAnotherKeyIsReported) {
  claude.add("a", a, 1000);
  scan();
  // The same source now stands for another session: the store skips its quick row.
  claude.quick.emplace();
  claude.find(a)->native_id = "a2";
  claude.find(a)->mtime_ms = 2000;
  (*claude.quick)[a] = claude.meta_for("a2", *claude.find(a));
  claude.keys[a] = "a2";
  const auto lines = scan();
  EXPECT_THAT(lines, ::testing::Contains("[scanner] quick metadata skipped " + a +
                                         ": its source is indexed under another key"));
  EXPECT_THAT(rows("SELECT key FROM sessions"), ElementsAre("claude-code:a2"));
}

TEST_F(ScannerFaults, AStopRequestEndsTheScanBetweenSessions) {
  for (int i = 0; i < 5; ++i) claude.add("s" + std::to_string(i), "/home/u/.claude/projects/p/s" + std::to_string(i) + ".jsonl", 1000 + i);
  // The stop is checked before and after each parse: once the second parse returns, the check
  // after it throws, so that parse is not written. The final progress event comes from ScanFinale
  // and carries the ScanStopped message.
  EXPECT_THROW(scan(ScanMode::Incremental, nullptr, [&] { return claude.parsed.size() >= 2; }), ScanStopped);
  EXPECT_EQ(claude.parsed.size(), 2u);
  EXPECT_FALSE(events.progress.back().running);
  EXPECT_EQ(events.progress.back().error, "the scan was stopped");
  // The next scan finishes the work.
  scan();
  // Sessions left unwritten by the stopped scan are new or changed on the next scan, so all five
  // are indexed.
  EXPECT_EQ(sessions().size(), 5u);
}

TEST_F(ScannerFaults, ALostBatchEndsTheScanAtOnce) {
  FailingWriter writer(store);
  for (int i = 0; i < 5; ++i) claude.add("s" + std::to_string(i), "/home/u/.claude/projects/p/s" + std::to_string(i) + ".jsonl", 1000 + i);
  // Work items run newest mtime first (s4 at 1004, then s3), and a lost batch is rethrown past
  // every per-session handler. So s4 and s3 are parsed, and nothing is parsed after the loss.
  writer.losing_session_key = "claude-code:s3";  // the second newest
  try {
    scan(ScanMode::Incremental, &writer);
    FAIL() << "the scan should end";
  } catch (const BatchLost& e) {
    EXPECT_EQ(e.full(), "database or disk is full");
  }
  EXPECT_EQ(claude.parsed.size(), 2u);  // nothing parsed after the loss
}

TEST_F(ScannerFaults, AGrokSourceHeldBackKeepsTheBackfillPending) {
  auto& grok = add_adapter(AgentId::Grok, {"/home/u/.grok/sessions"});
  grok.add("g1", "/home/u/.grok/sessions/g1.jsonl", 1000);
  scan();
  // The backfill flag makes the Grok source count as changed. With the tombstones table dropped,
  // the source is neither parsed nor written, one write failure is counted, and the backfill stays
  // pending.
  exec("INSERT INTO schema_meta(key, value) VALUES ('grok_parent_backfill', '1')");
  exec("DROP TABLE tombstones");
  const auto lines = scan();
  EXPECT_THAT(grok.parsed, IsEmpty());
  EXPECT_EQ(last_summary.write_failures, 1u);
  EXPECT_TRUE(store->needs_grok_parent_backfill());
}

}  // namespace
}  // namespace lirn
