/*
 * Tests the transcript cache against a fake adapter that counts parses, and tests source_stamp
 * against real temporary files. Each case changes one part of what the cache compares (file time,
 * size, session, database or its WAL). It then checks through adapter.parses whether the entry was
 * reused or parsed again.
 */
#include "lirn/tools/transcript_cache.hpp"

#include <gtest/gtest.h>

#include "lirn/tools/test_fixture.hpp"

namespace lirn::tools {
namespace {

using namespace testing;

struct CacheTest : ::testing::Test {
  // A session whose source is `path`, with a transcript titled `title`.
  SessionMeta session(const std::string& native, const std::string& path, const std::string& title) {
    auto meta = make_meta(AgentId::ClaudeCode, "", native, title, "/p", kT0, 1);
    meta.file_path = path;
    ParsedTranscript t;
    t.meta = meta;
    // Registers the transcript under its path in the fake adapter, so parsing this session yields
    // the given title.
    adapter.transcripts[path] = t;
    return meta;
  }
  std::string title_of(const SessionMeta& meta) { return cache.get_or_parse(adapter, meta)->meta.title; }

  fs::TempDir dir;
  FakeAdapter adapter{AgentId::ClaudeCode, ""};
  TranscriptCache cache;
};

TEST_F(CacheTest, UnchangedFileParsesOnceAndChangesParseAgain) {
  const std::string path = dir / "a.jsonl";
  fs::write_file(path, "one\n");
  fs::set_mtime_ms(path, kT0);
  const auto a = session("a", path, "A");
  const auto first = cache.get_or_parse(adapter, a);
  EXPECT_EQ(cache.get_or_parse(adapter, a), first);  // the same shared transcript
  EXPECT_EQ(adapter.parses, 1);

  // A new modification time alone must force a second parse.
  fs::set_mtime_ms(path, kT0 + 1000);  // touched
  cache.get_or_parse(adapter, a);
  EXPECT_EQ(adapter.parses, 2);

  // The time is the same as before but the file is larger, and the test expects this to force a
  // parse; the second call after it is a hit.
  fs::write_file(path, "one\ntwo\n");  // grown, with the old time
  fs::set_mtime_ms(path, kT0 + 1000);
  cache.get_or_parse(adapter, a);
  cache.get_or_parse(adapter, a);
  EXPECT_EQ(adapter.parses, 3);
  EXPECT_EQ(first->meta.title, "A");  // a handed-out transcript outlives its entry
}

TEST_F(CacheTest, OneEntryOnlyAndFailuresAreNotCached) {
  const std::string pa = dir / "a.jsonl", pb = dir / "b.jsonl";
  fs::write_file(pa, "a");
  fs::write_file(pb, "b");
  const auto a = session("a", pa, "A");
  const auto b = session("b", pb, "B");
  EXPECT_EQ(title_of(a), "A");
  EXPECT_EQ(title_of(b), "B");
  // The sequence a, b, a costs three parses, because the single entry held b and a had been
  // evicted.
  EXPECT_EQ(title_of(a), "A");
  EXPECT_EQ(adapter.parses, 3);

  auto broken = session("c", dir / "c.jsonl", "C");
  // With no registered transcript the fake adapter throws Error. Both attempts parse (parses go
  // from 3 to 5), and neither result is cached.
  adapter.transcripts.erase(broken.file_path);
  EXPECT_THROW(cache.get_or_parse(adapter, broken), Error);
  EXPECT_THROW(cache.get_or_parse(adapter, broken), Error);
  EXPECT_EQ(adapter.parses, 5);
  EXPECT_EQ(title_of(a), "A");  // still the entry from before the failures
  EXPECT_EQ(adapter.parses, 5);
}

TEST_F(CacheTest, SessionsSharingASourcePathNeverSeeEachOther) {
  const std::string path = dir / "shared.jsonl";
  fs::write_file(path, "x");
  auto one = session("one", path, "unused");
  auto two = session("two", path, "unused");
  // The two keys are distinct but share one path, and transcripts_by_native gives each its own
  // title. A hit matched by path alone would therefore show the wrong one.
  two.key = "claude-code:box:two";
  ParsedTranscript t1, t2;
  t1.meta.title = "first";
  t2.meta.title = "second";
  adapter.transcripts_by_native = {{"one", t1}, {"two", t2}};
  EXPECT_EQ(title_of(one), "first");
  EXPECT_EQ(title_of(two), "second");
  EXPECT_EQ(title_of(one), "first");
}

TEST_F(CacheTest, StoreBackedSessionsFollowTheDatabaseAndItsWal) {
  const std::string db = dir / "store.db", other = dir / "other.db";
  fs::write_file(db, "db");
  fs::write_file(other, "db");
  fs::set_mtime_ms(db, kT0);
  fs::set_mtime_ms(other, kT0);
  const auto s1 = session("s1", db + "#s1", "in store");
  auto s1_other = session("s1", other + "#s1", "in other");

  EXPECT_EQ(title_of(s1), "in store");
  EXPECT_EQ(title_of(s1), "in store");
  EXPECT_EQ(adapter.parses, 1);

  // A WAL newer than the database moves the stamp to kT0 + 5000, so the entry no longer matches.
  fs::write_file(db + "-wal", "wal");
  fs::set_mtime_ms(db + "-wal", kT0 + 5000);
  EXPECT_EQ(title_of(s1), "in store");
  EXPECT_EQ(adapter.parses, 2);

  // A database time past the WAL's becomes the later of the two and moves the stamp again.
  fs::set_mtime_ms(db, kT0 + 9000);
  title_of(s1);
  EXPECT_EQ(adapter.parses, 3);

  // Same key, size and time, another database: never the first one's entry.
  EXPECT_EQ(title_of(s1_other), "in other");
  EXPECT_EQ(adapter.parses, 4);
}

TEST(SourceStamp, FileTimeOrLaterOfDatabaseAndWal) {
  fs::TempDir dir;
  const std::string db = dir / "x.db";
  fs::write_file(db, "d");
  fs::set_mtime_ms(db, kT0);
  SessionFileRef ref;
  ref.path = db + "#abc";
  // With no WAL yet, the stamp is the database's own time.
  EXPECT_EQ(source_stamp(ref), kT0);
  fs::write_file(db + "-wal", "w");
  fs::set_mtime_ms(db + "-wal", kT0 + 7);
  EXPECT_EQ(source_stamp(ref), kT0 + 7);
  ref.path = db;
  ref.mtime_ms = 42;
  EXPECT_EQ(source_stamp(ref), 42);  // an existing file: the reference's own time
  // With neither a file nor a database, the stamp is 0.
  ref.path = dir / "gone#1";
  EXPECT_EQ(source_stamp(ref), 0);
}

}  // namespace
}  // namespace lirn::tools
