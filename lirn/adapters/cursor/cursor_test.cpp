/*
 * Tests CursorAdapter against a fixture tree copied under a temporary home, at the path Cursor
 * derives from a project folder. Each test reads the fixture sessions "7c1d2e3f" (tagged times,
 * tool calls, an image and one subagent) and "9e0a" (broken lines, no usable times). Some tests
 * add files, links, pipes or odd names beside them, then check listing, path screening, parsing
 * for indexing and display, subagent loading, session paths and re-rooting.
 */
#include "lirn/adapters/cursor/cursor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "lirn/adapters/content.hpp"
#include "lirn/util/error.hpp"
#include "tests/support/adapter_fixture.hpp"
#include "tests/support/store_faults.hpp"

namespace lirn {
namespace {

// The mtime given to every fixture file; sessions with no usable time tag take it as their created
// and updated times.
constexpr int64_t kMtime = 1741000000000;
constexpr int64_t k1414 = 1767622440000;  // 2026-01-05 14:14 UTC

class CursorAdapterTest : public testing::AdapterFixture<CursorAdapter> {
 protected:
  void SetUp() override {
    // The project folder exists, so its slug (which has a "-" inside a name) resolves.
    std::filesystem::create_directories(home_ / "work/my-app");
    // The slug is the project path without its leading "/" and with each "/" turned into "-". For
    // a home of "/tmp/h", that gives "tmp-h-work-my-app".
    slug_ = (home_ / "work/my-app").substr(1);
    std::replace(slug_.begin(), slug_.end(), '/', '-');
    transcripts_ = ".cursor/projects/" + slug_ + "/agent-transcripts";
    // This must run after the slug is known, since the tree is copied below the slug's folder.
    home_.add_tree("cursor/agent-transcripts", transcripts_, kMtime);
  }

  std::string in_transcripts(std::string_view rel) const { return home_ / (transcripts_ + "/" + std::string(rel)); }

  std::string slug_;
  std::string transcripts_;
};

// Only the regular, non-empty ".jsonl" files at conversation depth are expected. The text file,
// the loose file one level up, the project without agent-transcripts, the folder named like a
// transcript, the link and the empty file are all left out.
TEST_F(CursorAdapterTest, ListsConversationFilesOnly) {
  home_.write(transcripts_ + "/7c1d-conv/a.jsonl.jsonl", "{}\n", kMtime);
  home_.write(transcripts_ + "/7c1d-conv/.dot.jsonl", "{}\n", kMtime);
  home_.write(transcripts_ + "/7c1d-conv/empty.jsonl", "", kMtime);
  home_.write(transcripts_ + "/7c1d-conv/notes.txt", "x", kMtime);
  home_.write(transcripts_ + "/loose.jsonl", "{}\n", kMtime);
  home_.write(".cursor/projects/other/notes.jsonl", "{}\n", kMtime);  // no agent-transcripts
  home_.write(".cursor/projects/file", "x", kMtime);
  ASSERT_EQ(::mkdir(in_transcripts("7c1d-conv/dir.jsonl").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(in_transcripts("7c1d-conv/7c1d2e3f.jsonl").c_str(), in_transcripts("7c1d-conv/link.jsonl").c_str()), 0);

  const auto refs = testing::by_id(adapter_.list_session_files());
  const auto ids = testing::ids_of(refs);
  // The ids come sorted, so ".dot" sorts before the digits and "a" comes last; the fixture files
  // supply "7c1d2e3f" and "9e0a".
  EXPECT_EQ(ids, (std::vector<std::string>{".dot", "7c1d2e3f", "9e0a", "a"}));
  const auto& main = refs[1];
  EXPECT_EQ(main.path, in_transcripts("7c1d-conv/7c1d2e3f.jsonl"));
  EXPECT_EQ(main.mtime_ms, kMtime);
  EXPECT_EQ(main.agent, AgentId::Cursor);
  EXPECT_GT(main.size, 0);
}

TEST_F(CursorAdapterTest, FileRefAcceptsOnlySessionTranscripts) {
  const auto ref = ref_of("7c1d2e3f");
  EXPECT_EQ(adapter_.file_ref(ref.path), ref);
  home_.write(".cursor/projects/x/session.jsonl", "{}\n", kMtime);
  // The paths fail for three different reasons: a subagent file, a file outside agent-transcripts,
  // and a file that passes the path check but does not exist.
  for (const std::string& path : {in_transcripts("7c1d-conv/subagents/sub-4a.jsonl"), home_ / ".cursor/projects/x/session.jsonl",
                                 in_transcripts("7c1d-conv/gone.jsonl")}) {
    EXPECT_FALSE(adapter_.file_ref(path)) << path;
  }
}

TEST_F(CursorAdapterTest, ParsesASessionForIndexing) {
  // parse_session is the indexing path: images are off, so they show as "[image]" in unit text.
  const auto parsed = adapter_.parse_session(ref_of("7c1d2e3f"));
  const auto& m = parsed.meta;
  EXPECT_EQ(m.key, "cursor:7c1d2e3f");
  EXPECT_EQ(m.native_id, "7c1d2e3f");
  EXPECT_EQ(m.agent, AgentId::Cursor);
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.title, "Fix the login bug");
  EXPECT_EQ(m.project_path, home_ / "work/my-app");
  EXPECT_EQ(m.project_name, "my-app");
  EXPECT_EQ(m.created_at, k1414);
  EXPECT_EQ(m.updated_at, k1414);  // the second question's tag (09:50 UTC) is earlier
  EXPECT_EQ(m.message_count, 5);
  EXPECT_EQ(m.git_branch, std::nullopt);
  EXPECT_EQ(m.model, std::nullopt);
  EXPECT_EQ(m.tokens_used, std::nullopt);
  EXPECT_EQ(m.file_path, in_transcripts("7c1d-conv/7c1d2e3f.jsonl"));
  EXPECT_EQ(parsed.unknown_lines, 0u);

  ASSERT_EQ(parsed.units.size(), 5u);
  EXPECT_EQ(parsed.units[0].text, "Fix the login bug");
  EXPECT_EQ(parsed.units[0].ts, k1414);
  // Tool calls add their name and an input preview to the searchable text of the reply.
  EXPECT_EQ(parsed.units[1].text, "Looking at the auth code.\n\nThe check is inverted.\nread_file src/auth.ts");
  EXPECT_EQ(parsed.units[1].ts, std::nullopt);
  // An assistant reply with no text still makes a unit from its tool call, whose null input
  // previews as "null".
  EXPECT_EQ(parsed.units[2].text, "\nrun_terminal_cmd null");
  EXPECT_EQ(parsed.units[3].text, "Now add a test\n\n[image]");
  // This is 09:50 UTC, from a tag written in a +5:30 zone.
  EXPECT_EQ(parsed.units[3].ts, 1767606600000);
  EXPECT_EQ(parsed.units[4].role, Role::Assistant);
}

TEST_F(CursorAdapterTest, ParsesATranscriptWithItsSubagents) {
  // parse_transcript is the display path: images stay attached and the subagents folder is listed.
  const auto t = adapter_.parse_transcript(ref_of("7c1d2e3f"));
  ASSERT_EQ(t.messages.size(), 5u);
  const auto& read = t.messages[1];
  ASSERT_EQ(read.tool_calls.size(), 1u);
  EXPECT_EQ(read.tool_calls[0].id, "");
  EXPECT_EQ(read.tool_calls[0].output, std::nullopt);
  EXPECT_EQ(read.tool_calls[0].sidechain_id, std::nullopt);
  EXPECT_EQ(t.messages[3].text, "Now add a test");
  ASSERT_EQ(t.messages[3].images.size(), 1u);
  EXPECT_EQ(t.messages[3].images[0].media_type, "image/png");
  // The offset is 14, the length of "Now add a test", where the image sits in the text.
  EXPECT_EQ(t.messages[3].images[0].text_offset, 14u);
  EXPECT_EQ(t.messages[4].seq, 4);
  EXPECT_EQ(t.sidechains, (std::vector<SidechainInfo>{{"sub-4a", std::nullopt, std::nullopt, std::nullopt}}));

  const auto bare = adapter_.parse_transcript(ref_of("9e0a"));
  EXPECT_TRUE(bare.sidechains.empty());
}

// Images on or off must not change the metadata or the count of unknown lines.
TEST_F(CursorAdapterTest, IndexingAndDisplayAgree) {
  for (const char* id : {"7c1d2e3f", "9e0a"}) {
    const auto ref = ref_of(id);
    const auto session = adapter_.parse_session(ref);
    const auto transcript = adapter_.parse_transcript(ref);
    EXPECT_EQ(session.meta, transcript.meta) << id;
    EXPECT_EQ(session.unknown_lines, transcript.unknown_lines) << id;
  }
}

TEST_F(CursorAdapterTest, BrokenLinesAndNoTimes) {
  const auto t = adapter_.parse_transcript(ref_of("9e0a"));
  EXPECT_EQ(t.unknown_lines, 4u);
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].text, "plain question, no tag");
  EXPECT_EQ(t.messages[1].text, "<timestamp>Monday, Jan 05, 2026, 03:14 PM (GMT+1)</timestamp>\nsecond");
  // A "GMT+1" zone does not read, so the tag stays in the text and the message has no time.
  EXPECT_EQ(t.messages[1].timestamp, std::nullopt);
  EXPECT_EQ(t.messages[2].text, "caf\uFFFD");  // a byte that is not UTF-8 costs only itself
  // With no usable tag in the session, both times fall back to kMtime.
  EXPECT_EQ(t.meta.created_at, kMtime);
  EXPECT_EQ(t.meta.updated_at, kMtime);
  EXPECT_EQ(t.meta.title, "plain question, no tag");
  EXPECT_EQ(t.meta.message_count, 3);
}

TEST_F(CursorAdapterTest, LoadsASubagentTranscript) {
  const auto ref = ref_of("7c1d2e3f");
  const auto messages = adapter_.load_sidechain(ref, "sub-4a");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "Check the tests");
  EXPECT_EQ(messages[1].text, "All pass.");

  // This file lies outside the subagents folder, so a successful escape would return its "secret"
  // message.
  home_.write(".cursor/outside.jsonl", R"({"role":"user","message":{"content":[{"type":"text","text":"secret"}]}})" "\n",
              kMtime);
  // Each id either does not exist, is blank or a dot name, climbs out of the folder, or has a path
  // separator in it.
  for (const char* id : {"missing", "", ".", "..", "../../../../../outside", "sub-4a/../sub-4a", "a\\b"}) {
    EXPECT_TRUE(adapter_.load_sidechain(ref, id).empty()) << id;
  }
  // The 8-byte id holds a NUL; it must not be read as a truncated "sub-4a" that would load the
  // real subagent.
  EXPECT_TRUE(adapter_.load_sidechain(ref, std::string("sub-4a\0x", 8)).empty());
}

TEST_F(CursorAdapterTest, SessionPathsAreTheConversationFolder) {
  const auto meta = adapter_.parse_session(ref_of("7c1d2e3f")).meta;
  EXPECT_EQ(adapter_.session_paths(meta), (std::vector<std::string>{in_transcripts("7c1d-conv")}));
  SessionMeta bare;
  bare.file_path = "s.jsonl";
  // A path with no folder yields itself.
  EXPECT_EQ(adapter_.session_paths(bare), (std::vector<std::string>{"s.jsonl"}));
}

TEST_F(CursorAdapterTest, UnreadableFileFails) {
  auto ref = ref_of("9e0a");
  // The path passes no existence check before parse, so the failure comes from opening the file.
  ref.path += ".gone";
  EXPECT_THROW(adapter_.parse_session(ref), Error);
  EXPECT_THROW(adapter_.parse_transcript(ref), Error);
}

// Something other than a regular file where a transcript belongs: it is not listed, a
// transcript swapped after listing fails its parse at once, and a subagent's reads as
// none; nothing blocks.
TEST_F(CursorAdapterTest, PipesAndDevicesNeitherBlockNorCount) {
  for (const auto kind : testing::kSpecials) {
    const auto ref = ref_of("7c1d2e3f");
    testing::make_special(in_transcripts("7c1d-conv/subagents/sub-4a.jsonl"), kind);
    EXPECT_TRUE(adapter_.load_sidechain(ref, "sub-4a").empty()) << testing::special_name(kind);

    testing::make_special(ref.path, kind);
    // The pipe or device in the main file's place is not listed, leaving only "9e0a".
    EXPECT_EQ(adapter_.list_session_files().size(), 1u) << testing::special_name(kind);
    EXPECT_EQ(testing::error_of([&] { adapter_.parse_transcript(ref); }), "not a regular file")
        << testing::special_name(kind);
    // Writing the fixture back into a pipe would block: the specials go first.
    ::unlink(ref.path.c_str());
    ::unlink(in_transcripts("7c1d-conv/subagents/sub-4a.jsonl").c_str());
    home_.add_tree("cursor/agent-transcripts", transcripts_, kMtime);
  }
}

// A link loop stands for any folder that exists but cannot be read (it does for root too).
TEST_F(CursorAdapterTest, ListingReportsFoldersThatExistButCannotBeRead) {
  // The link points at itself, so the folder exists but cannot be opened.
  ASSERT_EQ(::symlink("conv-loop", in_transcripts("conv-loop").c_str()), 0);
  ASSERT_EQ(::mkdir((home_ / ".cursor/projects/slug-b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("agent-transcripts", (home_ / ".cursor/projects/slug-b/agent-transcripts").c_str()), 0);
  // The two fixture sessions are still found despite the unreadable folders.
  EXPECT_EQ(adapter_.list_session_files().size(), 2u);
  EXPECT_EQ(testing::unreadable_paths(adapter_),
            (std::vector<std::string>{home_ / ".cursor/projects/slug-b/agent-transcripts", in_transcripts("conv-loop")}));
  // A root that does not exist reports nothing, unlike one that exists but cannot be read.
  EXPECT_TRUE(testing::unreadable_paths(CursorAdapter(home_ / "nowhere")).empty());
}

// Paths keep the bytes of names that are not UTF-8, so that they still open.
TEST_F(CursorAdapterTest, FileNamesThatAreNotUtf8) {
  // The file's name ends in the byte 0xE9, which is not UTF-8 on its own.
  const std::string path = home_.add_file("cursor/agent-transcripts/9e0a-conv/9e0a.jsonl",
                                          transcripts_ + "/9e0a-conv/caf\xe9.jsonl", kMtime);
  // The id is made valid UTF-8, while the path keeps the raw bytes, so the parse still opens the
  // file.
  const auto ref = ref_of("caf\uFFFD");
  EXPECT_EQ(ref.path, path);
  EXPECT_EQ(adapter_.parse_session(ref).meta.title, "plain question, no tag");
}

TEST_F(CursorAdapterTest, RootsAndReRooting) {
  EXPECT_EQ(adapter_.data_roots(), (std::vector<std::string>{home_ / ".cursor/projects"}));
  EXPECT_TRUE(adapter_.detect());
  // Given ".cursor", whose "projects" folder exists, the adapter roots itself there and finds both
  // fixture sessions.
  const auto holder = adapter_.with_custom_root(home_ / ".cursor");
  EXPECT_EQ(holder->data_roots(), (std::vector<std::string>{home_ / ".cursor/projects"}));
  EXPECT_EQ(holder->list_session_files().size(), 2u);
  // A folder that does not exist is taken as it is, and then it neither detects nor lists.
  const auto direct = adapter_.with_custom_root(home_ / "elsewhere");
  EXPECT_EQ(direct->data_roots(), (std::vector<std::string>{home_ / "elsewhere"}));
  EXPECT_EQ(direct->agent(), AgentId::Cursor);
  EXPECT_FALSE(direct->detect());
  EXPECT_TRUE(direct->list_session_files().empty());
}

TEST(CursorAdapterRoot, FollowsTheAgentHome) {
  ::setenv("LIRN_HOME", "/srv/agents", 1);
  EXPECT_EQ(CursorAdapter().data_roots(), (std::vector<std::string>{"/srv/agents/.cursor/projects"}));
}

}  // namespace
}  // namespace lirn
