/*
 * Tests for the scanner, which lists session files through agent adapters, parses the new or
 * changed ones and writes their sessions, messages and full-text rows into the store index. Each
 * test adds fake adapters through the shared fixture, gives them files with a size and
 * modification time, runs scan() and then checks the stored rows, the log lines scan() returns and
 * the progress events. The assertions on parsed, events and last_summary cover only the most
 * recent scan, so each test can run several scans in a row and check each one. Failing parses,
 * writers and tombstone checks are set up on the adapters, through FailingWriter or by changing
 * the schema.
 */
#include "lirn/scan/scanner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "lirn/scan/scan_test_support.hpp"

namespace lirn {
namespace {

using scan_test::FailingWriter;
using scan_test::FakeAdapter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Fixture with one Claude Code adapter rooted at its projects directory, and two session paths
// under that root.
class Scanner : public scan_test::ScanFixture {
 protected:
  // Declared before a and b, so it is set up first; add_adapter returns a reference that tests
  // edit between scans.
  FakeAdapter& claude = add_adapter(AgentId::ClaudeCode, {"/home/u/.claude/projects"});
  const std::string a = "/home/u/.claude/projects/p/a.jsonl";
  const std::string b = "/home/u/.claude/projects/p/b.jsonl";
};

// a is given time 1000 and b time 2000, so the expected parse order b then a shows the newest
// source is parsed first, while sessions() lists rows by key.
TEST_F(Scanner, IndexesNewSessionsWithTheirTextNewestFirst) {
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  claude.texts[a] = "alpha words";
  // No log lines means no source failed to parse or write.
  EXPECT_THAT(scan(), IsEmpty());

  EXPECT_THAT(claude.parsed, ElementsAre(b, a));
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + a + "|1000", "claude-code:b|" + b + "|2000"));
  EXPECT_THAT(texts_of("claude-code:a"), ElementsAre("alpha words"));
  EXPECT_THAT(fts("alpha"), ElementsAre("claude-code:a"));
  EXPECT_EQ(claude.scans_begun, 1);

  // Start, total known, end of the items, final report.
  ASSERT_EQ(events.progress.size(), 4u);
  // The first event only says a scan started; the count arrives in the second, before any source
  // is done.
  EXPECT_TRUE(events.progress[0].running);
  EXPECT_EQ(events.progress[1].total, 2u);
  EXPECT_EQ(events.progress[1].done, 0u);
  EXPECT_EQ(events.progress[2].done, 2u);
  EXPECT_FALSE(events.progress[3].running);
  EXPECT_EQ(events.progress[3].error, std::nullopt);
  EXPECT_GE(events.changed, 1);
}

// A second scan with the same size and time for each source must not touch any row, so message ids
// stay the same.
TEST_F(Scanner, UnchangedSourcesAreNeitherParsedNorWritten) {
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  scan();
  const auto ids = rows("SELECT id FROM messages ORDER BY id");

  EXPECT_THAT(scan(), IsEmpty());
  EXPECT_THAT(claude.parsed, IsEmpty());
  EXPECT_EQ(rows("SELECT id FROM messages ORDER BY id"), ids);
  EXPECT_EQ(events.changed, 0);
  // With nothing to parse, the items-end event is skipped, leaving start, an empty total and the
  // final report.
  ASSERT_EQ(events.progress.size(), 3u);
  EXPECT_EQ(events.progress[1].total, 0u);
  EXPECT_FALSE(events.progress[2].running);
}

TEST_F(Scanner, ReparsesOnlyTheChangedSource) {
  struct Case {
    const char* name;
    int64_t mtime;
    int64_t size;
  };
  // Any difference counts as a change: an older time and a different size cause a reparse just as
  // a newer time does.
  for (const Case& c : {Case{"newer time", 1500, 100}, Case{"older time", 500, 100}, Case{"other size", 1000, 101}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty index, with nothing tombstoned, so the first scan writes both
    // sources again.
    store->remove_sessions({"claude-code:a", "claude-code:b"}, false);
    claude.files.clear();
    claude.add("a", a, 1000);
    claude.add("b", b, 2000);
    claude.texts[a] = "first version";
    scan();

    claude.find(a)->mtime_ms = c.mtime;
    claude.find(a)->size = c.size;
    claude.texts[a] = "second version";
    scan();
    EXPECT_THAT(claude.parsed, ElementsAre(a));
    EXPECT_THAT(texts_of("claude-code:a"), ElementsAre("second version"));
    // The old text must be gone from the full-text index as well as from the message rows.
    EXPECT_THAT(fts("first"), IsEmpty());
    // Restores the default text so the next case begins the same way.
    claude.texts.erase(a);
  }
}

TEST_F(Scanner, RemovesVanishedSourcesWithoutHidingThem) {
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  scan();

  claude.remove(a);
  scan();
  EXPECT_THAT(sessions(), ElementsAre("claude-code:b|" + b + "|2000"));
  // b has no text set, so it keeps the adapter's default text, which contains the word searched
  // here.
  EXPECT_THAT(fts("text"), ElementsAre("claude-code:b"));
  // A source that is no longer listed is removed from the index but not tombstoned, so it can
  // return.
  EXPECT_FALSE(store->is_tombstoned(a));
  EXPECT_EQ(events.changed, 1);

  // A roster that lists nothing empties the index; the sessions come back when listed.
  claude.remove(b);
  scan();
  EXPECT_THAT(sessions(), IsEmpty());
  claude.add("a", a, 1000);
  scan();
  EXPECT_THAT(claude.parsed, ElementsAre(a));
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + a + "|1000"));
}

// Tombstoned sources are skipped before parsing, whether the tombstone matches by path or only by
// key.
TEST_F(Scanner, LeavesHiddenSourcesOut) {
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  scan();
  store->remove_session("claude-code:a", true);  // hidden by path and key
  // The path in this tombstone is not b's, so only the key claude-code:b can match it.
  exec("INSERT INTO tombstones(file_path, key, deleted_at) VALUES ('/elsewhere/b.jsonl', 'claude-code:b', 1)");
  store->remove_session("claude-code:b", false);  // hidden by key only

  scan();
  EXPECT_THAT(claude.parsed, IsEmpty());
  EXPECT_THAT(sessions(), IsEmpty());

  // A source whose parsed key is hidden: parsed, not written, no progress of its own.
  const std::string c = "/home/u/.claude/projects/p/c.jsonl";
  claude.add("c", c, 3000);
  // keys maps a path to the session key its parse reports; c parses as session a, which is hidden.
  claude.keys[c] = "a";
  scan();
  EXPECT_THAT(claude.parsed, ElementsAre(c));
  EXPECT_THAT(sessions(), IsEmpty());
  // Start, total and final report only: the hidden parse adds no item progress, although done
  // counts it.
  ASSERT_EQ(events.progress.size(), 3u);
  EXPECT_EQ(events.progress[2].done, 1u);
}

TEST_F(Scanner, NewestCopyOfASessionWins) {
  struct Case {
    const char* name;
    int64_t first_mtime;
    int64_t second_mtime;
    bool first_wins;
  };
  const std::string first = "/home/u/.claude/projects/p/s.jsonl";
  const std::string second = "/home/u/other/projects/p/s.jsonl";
  for (const Case& c : {Case{"first newer", 2000, 1000, true}, Case{"second newer", 1000, 2000, false},
                        Case{"same age: smaller path", 1000, 1000, true}}) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both adapters and removes the session, so the winner is picked from a
    // fresh listing.
    adapters.clear();
    store->remove_session("claude-code:s", false);
    auto& one = add_adapter(AgentId::ClaudeCode, {"/home/u/.claude/projects"});
    auto& two = add_adapter(AgentId::ClaudeCode, {"/home/u/other/projects"});
    one.add("s", first, c.first_mtime);
    two.add("s", second, c.second_mtime);
    scan();
    const std::string& winner = c.first_wins ? first : second;
    EXPECT_THAT(rows("SELECT file_path FROM sessions"), ElementsAre(winner));
    EXPECT_THAT(c.first_wins ? one.parsed : two.parsed, ElementsAre(winner));
    EXPECT_THAT(c.first_wins ? two.parsed : one.parsed, IsEmpty());
  }
}

TEST_F(Scanner, OlderCopyServesWhenTheNewestFailsAndIsKeptAcrossScans) {
  const std::string mirror = "/srv/copy/p/a.jsonl";
  auto& copy = add_adapter(AgentId::ClaudeCode, {"/srv/copy"});
  claude.add("a", a, 2000);
  copy.add("a", mirror, 1000);
  claude.failing.insert(a);

  // The newest copy fails, so the scan falls back to the older mirror and indexes it under the
  // same key.
  EXPECT_THAT(scan(), ElementsAre("[scanner] parse failed " + a + ": bad record at line 3"));
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + mirror + "|1000"));

  // The older copy is neither removed nor written again; the newest is retried.
  const auto ids = rows("SELECT id FROM messages");
  // The indexed mirror is unchanged and not parsed again, but the failed newest copy is still
  // treated as changed and retried.
  EXPECT_THAT(scan(), ElementsAre("[scanner] parse failed " + a + ": bad record at line 3"));
  EXPECT_THAT(claude.parsed, ElementsAre(a));
  EXPECT_THAT(copy.parsed, IsEmpty());
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + mirror + "|1000"));
  EXPECT_EQ(rows("SELECT id FROM messages"), ids);

  // Once the newest parses it takes over; the copy is named as the one left out.
  claude.failing.clear();
  // The mirror stays listed, so once it loses the key it is reported as a source that is not
  // indexed.
  EXPECT_THAT(scan(),
              ElementsAre("[scanner] not indexed " + mirror + ": its session key claude-code:a is indexed from " + a));
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + a + "|2000"));
}

// Copies of key a at times 3000, 2000 and 1000: the first two fail, so the fallback moves down by
// age until the third one parses.
TEST_F(Scanner, FallbackTriesTheOtherCopiesNewestFirst) {
  auto& two = add_adapter(AgentId::ClaudeCode, {"/srv/two"});
  auto& three = add_adapter(AgentId::ClaudeCode, {"/srv/three"});
  claude.add("a", a, 3000);
  two.add("a", "/srv/two/a.jsonl", 2000);
  three.add("a", "/srv/three/a.jsonl", 1000);
  claude.failing.insert(a);
  two.failing.insert("/srv/two/a.jsonl");

  EXPECT_THAT(scan(), ElementsAre("[scanner] parse failed " + a + ": bad record at line 3",
                                  "[scanner] fallback parse failed /srv/two/a.jsonl: bad record at line 3"));
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|/srv/three/a.jsonl|1000"));

  three.failing.insert("/srv/three/a.jsonl");
  // The indexed row still has time 1000, so the copy at 1001 now counts as changed and is tried
  // again, and this time it fails as well.
  three.find("/srv/three/a.jsonl")->mtime_ms = 1001;  // no copy is the indexed one any more
  EXPECT_THAT(scan(), ElementsAre("[scanner] parse failed " + a + ": bad record at line 3",
                                  "[scanner] fallback parse failed /srv/two/a.jsonl: bad record at line 3",
                                  "[scanner] fallback parse failed /srv/three/a.jsonl: bad record at line 3"));
}

// Two sources that give one session key are never one lost in silence: each source the
// index does not hold is named with the one it holds, and counted, whether the listing
// gave both one key (copies) or only their parses did, in the scan that writes the key
// and in every later one.
TEST_F(Scanner, ASourceWhoseKeyAnotherHoldsIsNamed) {
  const std::string c = "/home/u/.claude/projects/p/c.jsonl";
  auto& copy = add_adapter(AgentId::ClaudeCode, {"/srv/copy"});
  const std::string mirror = "/srv/copy/p/a.jsonl";
  claude.add("a", a, 3000);
  copy.add("a", mirror, 1000);
  claude.add("b", b, 2000);
  claude.add("c", c, 1000);
  // c is listed as its own session but parses as b; b at time 2000 beats c at time 1000.
  claude.keys[c] = "b";  // its parse names it as b does
  const std::string named_mirror = "[scanner] not indexed " + mirror + ": its session key claude-code:a is indexed from " + a;
  const std::string named_c = "[scanner] not indexed " + c + ": its session key claude-code:b is indexed from " + b;
  EXPECT_THAT(scan(), UnorderedElementsAre(named_mirror, named_c));
  // Counts both sources left out: the mirror and c.
  EXPECT_EQ(last_summary.shared_keys, 2u);
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + a + "|3000", "claude-code:b|" + b + "|2000"));

  // Nothing changed: the index still holds neither, and says so.
  EXPECT_THAT(scan(), UnorderedElementsAre(named_mirror, named_c));
  EXPECT_EQ(last_summary.shared_keys, 2u);

  // The other source now newer takes the key over; the one it replaced is named.
  claude.find(c)->mtime_ms = 4000;
  EXPECT_THAT(scan(), UnorderedElementsAre(
                          named_mirror, "[scanner] not indexed " + b + ": its session key claude-code:b is indexed from " + c));
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + a + "|3000", "claude-code:b|" + c + "|4000"));
}

TEST_F(Scanner, ReportsWriteFailuresAndGoesOn) {
  FailingWriter writer(store);
  writer.failing_session_keys.insert("claude-code:a");
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  // The writer fails only for session claude-code:a; the scan logs it and still writes b.
  EXPECT_THAT(scan(ScanMode::Incremental, &writer),
              ElementsAre("[scanner] write failed " + a + ": UNIQUE constraint failed: sessions.file_path"));
  EXPECT_THAT(sessions(), ElementsAre("claude-code:b|" + b + "|2000"));
  // A write failure for one source is logged but does not count as an error in the final report.
  EXPECT_EQ(events.progress.back().error, std::nullopt);
}

// When several adapters list the same path, the adapter whose root is the longest prefix of it
// keeps it.
TEST_F(Scanner, LongestOwningRootKeepsTheSource) {
  auto& codex = add_adapter(AgentId::Codex, {"/home/u/.claude/projects/p"});
  auto& kiro = add_adapter(AgentId::Kiro, {"/home/u/.claude/projects/p/"});
  auto& qoder = add_adapter(AgentId::Qoder, {"/home/u/.claude/projects/p/"});
  const std::string sibling = "/home/u/.claude/projects/px/c.jsonl";
  claude.add("a", a, 1000);        // under longer roots than claude's
  claude.add("c", sibling, 1000);  // merely continues codex's root text: claude's
  codex.add("a", a, 1000);
  kiro.add("a", a, 1000);
  qoder.add("a", a, 1000);         // the later of two equally long roots
  scan();
  // The key prefix shows which agent kept each path: claude keeps the sibling, qoder keeps a.
  EXPECT_THAT(rows("SELECT key FROM sessions ORDER BY key"), ElementsAre("claude-code:c", "qoder:a"));
  EXPECT_THAT(codex.parsed, IsEmpty());
  EXPECT_THAT(kiro.parsed, IsEmpty());
}

// Same path, size and time, but listed by another agent now, so the stored row is replaced and not
// treated as unchanged.
TEST_F(Scanner, SourceNowListedByAnotherAgentIsReplaced) {
  auto& codex = add_adapter(AgentId::Codex, {"/home/u/.claude/projects/p"});
  codex.add("a", a, 1000);
  scan();
  EXPECT_THAT(rows("SELECT key FROM sessions"), ElementsAre("codex:a"));

  // Drops the codex adapter, leaving claude as the only one listing a.
  adapters.pop_back();
  claude.add("a", a, 1000);  // same size and time
  scan();
  EXPECT_THAT(claude.parsed, ElementsAre(a));
  EXPECT_THAT(rows("SELECT key FROM sessions"), ElementsAre("claude-code:a"));
}

TEST_F(Scanner, ForceParsesEverySourceAgain) {
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  scan();
  scan(ScanMode::Force);
  // Force reparses sources that are unchanged, again newest first.
  EXPECT_THAT(claude.parsed, ElementsAre(b, a));
}

TEST_F(Scanner, QuickMetadataIsWrittenBeforeParsingAndStaysChangedUntilParsed) {
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  SessionMeta quick = claude.meta_for("a", claude.files[0]);
  quick.title = "From the agent's own index";
  quick.model = "big-model";
  // quick maps a path to metadata the adapter supplies without parsing; it is written for a before
  // any parse.
  claude.quick = std::map<std::string, SessionMeta>{{a, quick}};
  // Makes a's parse fail, so only the quick row is left for it.
  claude.failing.insert(a);

  scan();
  // The quick row stores file time 0, which can never equal a real time, so the source still
  // counts as changed.
  EXPECT_THAT(rows("SELECT title, file_mtime FROM sessions WHERE key = 'claude-code:a'"),
              ElementsAre("From the agent's own index|0"));
  EXPECT_THAT(texts_of("claude-code:a"), IsEmpty());

  claude.failing.clear();
  scan();
  EXPECT_THAT(claude.parsed, ElementsAre(a));  // time 0 kept it changed
  EXPECT_THAT(rows("SELECT title, model, file_mtime FROM sessions WHERE key = 'claude-code:a'"),
              ElementsAre("Session a|big-model|1000"));
}

TEST_F(Scanner, FailingQuickMetadataBatchIsRetriedRowByRow) {
  FailingWriter writer(store);
  claude.add("a", a, 1000);
  claude.add("b", b, 2000);
  claude.quick = std::map<std::string, SessionMeta>{{a, claude.meta_for("a", claude.files[0])},
                                                    {b, claude.meta_for("b", claude.files[1])}};
  // Both parses fail, so only quick metadata reaches the writer.
  claude.failing = {a, b};
  writer.failing_meta_keys.insert("claude-code:a");

  const auto lines = scan(ScanMode::Incremental, &writer);
  EXPECT_THAT(lines, ::testing::Contains("[scanner] quick metadata write failed " + a + ": database is locked"));
  // One batch call for both rows fails because of a; each row is then written alone, so b's row is
  // still stored.
  EXPECT_EQ(writer.meta_calls, 3);  // the batch, then each row
  EXPECT_THAT(rows("SELECT key FROM sessions"), ElementsAre("claude-code:b"));
  EXPECT_EQ(events.progress.back().error, std::nullopt);
}

TEST_F(Scanner, FailedTombstoneCheckHoldsTheSourceBackWithoutRemovingIt) {
  claude.add("a", a, 1000);
  scan();
  // Dropping the table makes every tombstone lookup fail.
  exec("DROP TABLE tombstones");
  // a now counts as changed, so it would be parsed if the tombstone check passed.
  claude.find(a)->mtime_ms = 2000;

  const auto lines = scan();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[scanner] tombstone check failed " + a + ": "));
  EXPECT_THAT(claude.parsed, IsEmpty());
  // The held-back source keeps its old row instead of being removed as if it had vanished.
  EXPECT_THAT(sessions(), ElementsAre("claude-code:a|" + a + "|1000"));
}

// Each way a Grok session can fail to be written again keeps the backfill pending
// until a scan writes every Grok session.
TEST_F(Scanner, GrokBackfillReparsesGrokSourcesUntilAllSucceed) {
  const std::string g1 = "/home/u/.grok/sessions/g1.jsonl";
  const std::string g2 = "/home/u/.grok/sessions/g2.jsonl";
  const std::string g2_old = "/home/u/.grok/old/g2.jsonl";
  const std::string g3 = "/home/u/.grok/sessions/g3.jsonl";
  struct Case {
    const char* name;
    std::function<void(FakeAdapter&)> fault, mend;
  };
  const std::vector<Case> cases = {
      {"a parse fails", [&](FakeAdapter& g) { g.failing.insert(g2); }, [](FakeAdapter& g) { g.failing.clear(); }},
      {"the index holds a newer copy of the parsed session",
       [&](FakeAdapter& g) {
         g.add("g3", g3, 500);
         // g3 at time 500 parses as g1, but the index holds g1 from the newer file, so g3 is not
         // written.
         g.keys[g3] = "g1";
       },
       [](FakeAdapter& g) { g.keys.clear(); }},
      // The older copy parses, but the index holds the session from the newer one.
      {"a fallback write is skipped",
       [&](FakeAdapter& g) {
         // An older copy listed under key g2; with g2 failing, the fallback parses it but the
         // index already holds g2.
         g.add("g2", g2_old, 500);
         g.failing.insert(g2);
       },
       [](FakeAdapter& g) { g.failing.clear(); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A fresh database per case, so the backfill flag and rows from earlier cases do not carry
    // over.
    db_path = dir / ("index-" + std::to_string(i) + ".db");
    store = Store::open(db_path);
    // Keeps only the first adapter, claude, and drops the grok adapter of the previous case.
    adapters.resize(1);
    claude.files.clear();
    auto& grok = add_adapter(AgentId::Grok, {"/home/u/.grok"});
    grok.add("g1", g1, 1000);
    grok.add("g2", g2, 1000);
    claude.add("a", a, 1000);
    scan();
    // Marks the backfill pending after the first scan has indexed every source.
    exec("INSERT INTO schema_meta(key, value) VALUES ('grok_parent_backfill', '1')");

    c.fault(grok);
    scan();
    EXPECT_THAT(grok.parsed, ::testing::IsSupersetOf({g1, g2}));
    // The backfill reparses Grok sources only; the unchanged Claude source is left alone.
    EXPECT_THAT(claude.parsed, IsEmpty());
    EXPECT_TRUE(store->needs_grok_parent_backfill());

    c.mend(grok);
    scan();
    EXPECT_THAT(grok.parsed, ::testing::IsSupersetOf({g1, g2}));
    EXPECT_FALSE(store->needs_grok_parent_backfill());
    scan();
    // With the backfill done, unchanged Grok sources are no longer parsed.
    EXPECT_THAT(grok.parsed, IsEmpty());
  }
}

TEST_F(Scanner, ErrorThatEndsTheScanIsInTheFinalReport) {
  FailingWriter writer(store);
  // Link writes fail; only an adapter that manages links makes the scan write them.
  writer.fail_links = true;
  auto& grok = add_adapter(AgentId::Grok, {"/home/u/.grok/sessions"});
  grok.manages_links = true;
  grok.add("g1", "/home/u/.grok/sessions/g1.jsonl", 1000);
  try {
    scan(ScanMode::Incremental, &writer);
    FAIL() << "the scan should fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "disk I/O error");
  }
  EXPECT_FALSE(events.progress.back().running);
  EXPECT_EQ(events.progress.back().error, "disk I/O error");
  EXPECT_THAT(rows("SELECT key FROM sessions"), ElementsAre("grok:g1"));  // written rows stay
}

// An exception that is not the scanner's own error gets a fixed message in the final report.
TEST_F(Scanner, UnexpectedStopIsReported) {
  claude.listing_throws = true;
  EXPECT_THROW(scan(), std::logic_error);
  EXPECT_FALSE(events.progress.back().running);
  EXPECT_EQ(events.progress.back().error, "Scan stopped unexpectedly");

  // The gate was released on the way out.
  claude.listing_throws = false;
  // A second scan could not start if the first had kept the gate held.
  EXPECT_NO_THROW(scan());
}

// Holds its first parse until released, so a test can keep a scan running.
class BlockingAdapter final : public AgentAdapter {
 public:
  std::promise<void> entered;
  std::shared_future<void> release;
  AgentId agent() const override { return AgentId::ClaudeCode; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override {
    return {{"x", "/blocking/x.jsonl", 1, 1, AgentId::ClaudeCode}};
  }
  ParsedSession parse_session(const SessionFileRef&) const override {
    // parse_session is const, so the promise is reached through a cast; a second set_value would
    // throw, so the adapter expects one parse.
    const_cast<std::promise<void>&>(entered).set_value();
    release.wait();
    throw Error("released");
  }
  ParsedTranscript parse_transcript(const SessionFileRef&) const override { throw Error("unused"); }
  std::vector<std::string> data_roots() const override { return {"/blocking"}; }
  // No custom root is supported; callers receive a null pointer.
  AdapterPtr with_custom_root(const std::string&) const override { return nullptr; }
};

TEST_F(Scanner, ScansOfOneProcessNeverOverlap) {
  std::promise<void> release;
  std::vector<AdapterPtr> first;
  auto blocking = std::make_unique<BlockingAdapter>();
  blocking->release = release.get_future().share();
  auto entered = blocking->entered.get_future();
  first.push_back(std::move(blocking));

  ::testing::internal::CaptureStderr();
  std::thread one([&] {
    NullEvents quiet;
    run_scan(first, store, quiet, ScanMode::Incremental);
  });
  // Waits until the first scan is inside a parse, so it holds the gate while the second one
  // starts.
  entered.wait();
  std::thread two([&] {
    NullEvents quiet;
    run_scan(adapters, store, quiet, ScanMode::Incremental);
  });
  // Gives the second thread time to reach the gate; if it got past it, claude.scans_begun would no
  // longer be zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(claude.scans_begun, 0);
  release.set_value();
  one.join();
  two.join();
  ::testing::internal::GetCapturedStderr();
  // After release, the waiting scan runs exactly once.
  EXPECT_EQ(claude.scans_begun, 1);
}

}  // namespace
}  // namespace lirn
