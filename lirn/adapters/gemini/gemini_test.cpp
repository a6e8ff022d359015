/*
 * Checks GeminiAdapter against fixture trees copied into a temporary agent home: which files count
 * as sessions, how file_ref agrees with the listing, parsing for indexing and for display, the
 * projects.json map cached by modification time, re-rooting, subagent parent links and folders
 * that cannot be read. GeminiAdapterTest copies a tmp fixture and one shared projects.json before
 * each test. GeminiAppendedTest reuses that setup with the appended-form tree. Each test then
 * adds, breaks or removes files through home_ and reads them back through adapter_.
 */
#include "lirn/adapters/gemini/gemini.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "lirn/adapters/content.hpp"
#include "lirn/util/error.hpp"
#include "tests/support/adapter_fixture.hpp"

namespace lirn {
namespace {

// Every fixture file gets this modification time, so refs compare equal and the projects cache
// keeps one key until a test moves it, as the working-directory test does by adding 1000 ms.
constexpr int64_t kMtime = 1741000000000;
// Listed ids are file stems; this file's header carries its own id, so its session key differs
// from this stem.
constexpr const char* kLogin = "session-2025-03-01T10-00-4b8e";
// A fixture session with no header, so its key falls back to this stem.
constexpr const char* kPlain = "session-2025-03-02-plain";

// The tmp fixture is a constructor argument, so a subclass can run the same SetUp over a different
// tree.
class GeminiAdapterTest : public testing::AdapterFixture<GeminiAdapter> {
 protected:
  // `tmp_fixture` is the fixture folder copied as ".gemini/tmp".
  explicit GeminiAdapterTest(const char* tmp_fixture = "gemini/tmp") : tmp_fixture_(tmp_fixture) {}

  // Both trees get the same projects.json, which maps the folder "app-3f2a" to "/home/dev/app".
  void SetUp() override {
    home_.add_tree(tmp_fixture_, ".gemini/tmp", kMtime);
    home_.add_file("gemini/projects.json", ".gemini/projects.json", kMtime);
  }

  const char* tmp_fixture_;
};

// Each file written below is one way to miss the rules; only the two fixture sessions and the
// doubled-extension file may be listed.
TEST_F(GeminiAdapterTest, ListsSessionFilesInChatsFolders) {
  const std::string chats = ".gemini/tmp/app-3f2a/chats/";
  // Listed under the id "session-twice", with both ".jsonl" suffixes gone.
  home_.write(chats + "session-twice.jsonl.jsonl", "{}\n", kMtime);
  home_.write(chats + "notes.jsonl", "{}\n", kMtime);
  home_.write(chats + "session-x.json", "{}\n", kMtime);
  // An empty file is not a session, even with a matching name and place.
  home_.write(chats + "session-empty.jsonl", "", kMtime);
  // Not inside a "chats" folder.
  home_.write(".gemini/tmp/app-3f2a/session-outside.jsonl", "{}\n", kMtime);
  // A "session-" name in a folder below "chats" is not a subagent file.
  home_.write(".gemini/tmp/app-3f2a/chats/deeper/session-deep.jsonl", "{}\n", kMtime);
  home_.write(".gemini/tmp/loose-file", "x", kMtime);
  // A folder and a symlink with session names are both left out, though the symlink points at a
  // real session.
  ASSERT_EQ(::mkdir((home_ / (chats + "session-dir.jsonl")).c_str(), 0755), 0);
  ASSERT_EQ(::symlink((home_ / (chats + kLogin + ".jsonl")).c_str(), (home_ / (chats + "session-link.jsonl")).c_str()), 0);

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kLogin, kPlain, "session-twice"}));
  const auto ref = ref_of(kLogin);
  EXPECT_EQ(ref.path, home_ / (chats + kLogin + ".jsonl"));
  EXPECT_EQ(ref.mtime_ms, kMtime);
  EXPECT_EQ(ref.agent, AgentId::Gemini);
  // The size is read from the file, not fixed by the fixture.
  EXPECT_GT(ref.size, 0);
}

// file_ref must give the same ref the listing gives, and none for a misplaced, misnamed, empty or
// missing file.
TEST_F(GeminiAdapterTest, FileRefAcceptsOnlySessionFilesInChats) {
  const auto ref = ref_of(kLogin);
  EXPECT_EQ(adapter_.file_ref(ref.path), ref);
  home_.write(".gemini/tmp/app-3f2a/session-outside.jsonl", "{}\n", kMtime);
  home_.write(".gemini/tmp/app-3f2a/chats/other.jsonl", "{}\n", kMtime);
  home_.write(".gemini/tmp/app-3f2a/chats/session-empty.jsonl", "", kMtime);
  for (const char* rel : {".gemini/tmp/app-3f2a/session-outside.jsonl", ".gemini/tmp/app-3f2a/chats/other.jsonl",
                          ".gemini/tmp/app-3f2a/chats/session-empty.jsonl", ".gemini/tmp/app-3f2a/chats/session-gone.jsonl"}) {
    EXPECT_FALSE(adapter_.file_ref(home_ / rel)) << rel;
  }
}

// Indexing works from units built out of the messages, not from the transcript's message list.
TEST_F(GeminiAdapterTest, ParsesASessionForIndexing) {
  const auto parsed = adapter_.parse_session(ref_of(kLogin));
  const auto& m = parsed.meta;
  EXPECT_EQ(m.key, "gemini:4b8e-login");  // the header's id, not the file name
  EXPECT_EQ(m.native_id, "4b8e-login");
  EXPECT_EQ(m.agent, AgentId::Gemini);
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.title, "Why does login fail?");
  // From projects.json: the session lies in folder "app-3f2a", which the map ties to this
  // directory.
  EXPECT_EQ(m.project_path, "/home/dev/app");
  EXPECT_EQ(m.project_name, "app");
  EXPECT_EQ(m.created_at, 1740823200000);  // the header's start
  EXPECT_EQ(m.updated_at, 1740823530000);  // a message later than "lastUpdated"
  // Three, although the transcript holds four messages: the Meta message at seq 0 is not counted.
  EXPECT_EQ(m.message_count, 3);
  EXPECT_EQ(m.git_branch, std::nullopt);
  EXPECT_EQ(m.model, std::nullopt);
  EXPECT_EQ(m.tokens_used, std::nullopt);
  EXPECT_EQ(m.file_path, ref_of(kLogin).path);
  // Lines the replay could not use; the transcript reports the same number.
  EXPECT_EQ(parsed.unknown_lines, 3u);

  ASSERT_EQ(parsed.units.size(), 3u);
  // Units keep the message's seq, so the first unit is 1 after the Meta message at 0 is left out.
  EXPECT_EQ(parsed.units[0].seq, 1);
  // With images off, the image becomes a "[image]" placeholder after a blank line.
  EXPECT_EQ(parsed.units[0].text, "Why does login fail?\n\n[image]");
  EXPECT_EQ(parsed.units[0].ts, 1740823210000);
  EXPECT_EQ(parsed.units[1].role, Role::Assistant);
  EXPECT_EQ(parsed.units[1].text, "The token check is inverted.");
  EXPECT_EQ(parsed.units[2].text, "Request cancelled.");
}

TEST_F(GeminiAdapterTest, ParsesATranscript) {
  const auto t = adapter_.parse_transcript(ref_of(kLogin));
  ASSERT_EQ(t.messages.size(), 4u);
  EXPECT_EQ(t.messages[0].kind, MessageKind::Meta);
  EXPECT_EQ(t.messages[1].text, "Why does login fail?");
  ASSERT_EQ(t.messages[1].images.size(), 1u);
  EXPECT_EQ(t.messages[1].images[0].media_type, "image/png");
  // The offset equals the text length, so the image is placed after all of the text.
  EXPECT_EQ(t.messages[1].images[0].text_offset, t.messages[1].text.size());
  EXPECT_EQ(t.messages[2].role, Role::Assistant);
  EXPECT_EQ(t.messages[2].timestamp, 1740823260000);
  EXPECT_EQ(t.messages[3].seq, 3);
  EXPECT_TRUE(t.sidechains.empty());
  EXPECT_EQ(t.unknown_lines, 3u);
}

// The indexing parse and the display parse of one file must agree on every metadata field and on
// the skipped count.
TEST_F(GeminiAdapterTest, IndexingAndDisplayAgree) {
  for (const char* id : {kLogin, kPlain}) {
    const auto ref = ref_of(id);
    const auto session = adapter_.parse_session(ref);
    const auto transcript = adapter_.parse_transcript(ref);
    EXPECT_EQ(session.meta, transcript.meta) << id;
    EXPECT_EQ(session.unknown_lines, transcript.unknown_lines) << id;
  }
}

// No header id, so the key is built from the file stem.
TEST_F(GeminiAdapterTest, SessionWithoutHeaderOrKnownProject) {
  const auto m = adapter_.parse_session(ref_of(kPlain)).meta;
  EXPECT_EQ(m.key, std::string("gemini:") + kPlain);
  EXPECT_EQ(m.title, "Plan the release");
  EXPECT_EQ(m.project_path, "");
  // An empty project path gets this name.
  EXPECT_EQ(m.project_name, "Unknown project");
  EXPECT_EQ(m.created_at, 1740902400000);
  EXPECT_EQ(m.updated_at, 1740902400000);
  EXPECT_EQ(m.message_count, 2);
}

// cwd_for reads projects.json again only when its modification time changes.
TEST_F(GeminiAdapterTest, WorkingDirectoryMapFollowsTheProjectsFile) {
  const std::string session = ref_of(kLogin).path;
  EXPECT_EQ(adapter_.cwd_for(session), "/home/dev/app");

  // New content under the same modification time is not read again.
  home_.write(".gemini/projects.json", R"({"projects":{"/srv/app":"app-3f2a"}})", kMtime);
  // Same modification time, so the cached map still answers.
  EXPECT_EQ(adapter_.cwd_for(session), "/home/dev/app");
  // One second later, so the file is read again and the new directory shows up.
  home_.set_mtime(".gemini/projects.json", kMtime + 1000);
  EXPECT_EQ(adapter_.cwd_for(session), "/srv/app");
  // The parse picks up the new directory, and "/srv/app" gives the same project name.
  EXPECT_EQ(adapter_.parse_session(ref_of(kLogin)).meta.project_name, "app");

  // Text that is not JSON yields an empty map, so nothing is known.
  home_.write(".gemini/projects.json", "{broken", kMtime + 2000);
  EXPECT_EQ(adapter_.cwd_for(session), "");
  ASSERT_EQ(::unlink((home_ / ".gemini/projects.json").c_str()), 0);
  // A missing file also gives "", and it does not throw.
  EXPECT_EQ(adapter_.cwd_for(session), "");
  home_.write(".gemini/projects.json", R"({"projects":{"/srv/back":"app-3f2a"}})", kMtime + 3000);
  // A file recreated with a newer time is read again.
  EXPECT_EQ(adapter_.cwd_for(session), "/srv/back");

  // None of these paths has a project folder with a "chats" folder beneath it, so none can name a
  // project.
  for (const char* path : {"", "/", "session-a.jsonl", "chats/session-a.jsonl", "/session-a.jsonl"}) {
    EXPECT_EQ(adapter_.cwd_for(path), "") << path;
  }
}

// A ref whose file is gone makes both parses throw rather than return an empty session.
TEST_F(GeminiAdapterTest, UnreadableFileFails) {
  auto ref = ref_of(kLogin);
  ref.path += ".gone";
  EXPECT_THROW(adapter_.parse_session(ref), Error);
  EXPECT_THROW(adapter_.parse_transcript(ref), Error);
}

TEST_F(GeminiAdapterTest, RootsAndReRooting) {
  EXPECT_EQ(adapter_.data_roots(), (std::vector<std::string>{home_ / ".gemini/tmp"}));
  EXPECT_EQ(adapter_.projects_file(), home_ / ".gemini/projects.json");
  // The home was populated in SetUp, so the agent is found.
  EXPECT_TRUE(adapter_.detect());
  EXPECT_EQ(adapter_.session_paths(adapter_.parse_session(ref_of(kLogin)).meta),
            (std::vector<std::string>{ref_of(kLogin).path}));

  // A folder holding "tmp": its "tmp" and its "projects.json".
  const auto holder = adapter_.with_custom_root(home_ / ".gemini");
  EXPECT_EQ(holder->data_roots(), (std::vector<std::string>{home_ / ".gemini/tmp"}));
  EXPECT_EQ(holder->agent(), AgentId::Gemini);
  const auto* gemini = dynamic_cast<const GeminiAdapter*>(holder.get());
  ASSERT_NE(gemini, nullptr);
  EXPECT_EQ(gemini->projects_file(), home_ / ".gemini/projects.json");
  EXPECT_EQ(holder->parse_session(ref_of(kLogin)).meta.project_path, "/home/dev/app");

  // The tmp folder itself: "projects.json" beside it.
  const auto direct = adapter_.with_custom_root(home_ / ".gemini/tmp");
  EXPECT_EQ(direct->data_roots(), (std::vector<std::string>{home_ / ".gemini/tmp"}));
  EXPECT_EQ(dynamic_cast<const GeminiAdapter&>(*direct).projects_file(), home_ / ".gemini/projects.json");
  // The default tree holds only kLogin and kPlain.
  EXPECT_EQ(direct->list_session_files().size(), 2u);

  // "/" holds no "tmp" folder, so it is the tmp root itself, and "projects.json" beside it
  // resolves to "/projects.json".
  EXPECT_EQ(dynamic_cast<const GeminiAdapter&>(*adapter_.with_custom_root("/")).projects_file(), "/projects.json");
  // A relative root is read from the current folder of the moment it is given.
  EXPECT_EQ(dynamic_cast<const GeminiAdapter&>(*adapter_.with_custom_root("rel")).projects_file(),
            fs::stdfs::current_path().string() + "/projects.json");
  // Re-rooting builds new adapters; this one keeps its own roots.
  EXPECT_EQ(adapter_.data_roots(), (std::vector<std::string>{home_ / ".gemini/tmp"}));
}

// Runs the same setup over the appended tree, whose main session has one subagent session beneath
// it.
class GeminiAppendedTest : public GeminiAdapterTest {
 protected:
  GeminiAppendedTest() : GeminiAdapterTest("gemini/appended/tmp") {}

  static constexpr const char* kMain = "session-2025-04-01T09-00-7c1d";
  static constexpr const char* kChats = ".gemini/tmp/app-3f2a/chats/";
};

// Written the way Gemini CLI writes: one line per message, upserts, metadata "$set"s,
// a rewind, a checkpoint, notices.
TEST_F(GeminiAppendedTest, ReplaysTheSessionAsTheAgentDoes) {
  // Expected messages in order after upserts, the rewind and the checkpoint, with their roles and
  // kinds.
  const auto t = adapter_.parse_transcript(ref_of(kMain));
  struct Want {
    Role role;
    MessageKind kind;
    const char* text;
  };
  const Want want[] = {
      {Role::User, MessageKind::Text, "Why is the build slow?"},
      {Role::Assistant, MessageKind::Text, "Let me look."},
      {Role::System, MessageKind::Meta, "Chat history compressed."},
      {Role::User, MessageKind::Text, "Use make -j8 instead"},
      {Role::Assistant, MessageKind::Text, "Changed to make -j8."},
      {Role::System, MessageKind::Meta, "The build cache is stale."},
  };
  ASSERT_EQ(t.messages.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(t.messages[i].role, want[i].role) << i;
    EXPECT_EQ(t.messages[i].kind, want[i].kind) << i;
    EXPECT_EQ(t.messages[i].text, want[i].text) << i;
    // The replay numbers the surviving messages from 0, so seq matches the index.
    EXPECT_EQ(t.messages[i].seq, static_cast<int64_t>(i));
  }
  const auto& look = t.messages[1];
  // Each thought's subject and description are joined with a blank line.
  EXPECT_EQ(look.thinking, "Planning\n\nCheck the build script.");
  EXPECT_EQ(look.model, "gemini-2.5-pro");
  ASSERT_EQ(look.tool_calls.size(), 1u);
  EXPECT_EQ(look.tool_calls[0].id, "read-1");
  EXPECT_EQ(look.tool_calls[0].name, "read_file");
  EXPECT_EQ(look.tool_calls[0].input_preview, "build.sh");
  EXPECT_EQ(look.tool_calls[0].output, "make -j1");
  EXPECT_FALSE(look.tool_calls[0].is_error);
  EXPECT_EQ(t.unknown_lines, 0u);

  const auto& m = t.meta;
  EXPECT_EQ(m.key, "gemini:7c1d-main");
  EXPECT_EQ(m.title, "Speed up the build");
  EXPECT_EQ(m.model, "gemini-2.5-flash");
  // Here that is 1102.
  EXPECT_EQ(m.tokens_used, 952 + 100 + 50);  // each message once; the rewound reply was spent too
  // Four of the six messages: the two System notices are Meta and are not counted.
  EXPECT_EQ(m.message_count, 4);
  EXPECT_EQ(m.created_at, 1743498000000);
  EXPECT_EQ(m.updated_at, 1743498130000);
  EXPECT_EQ(m.project_path, "/home/dev/app");

  const auto s = adapter_.parse_session(ref_of(kMain));
  EXPECT_EQ(s.meta, t.meta);
  // The indexing units are exactly the ones built from the transcript's messages.
  EXPECT_EQ(s.units, units_from_messages(t.messages));
  EXPECT_EQ(s.unknown_lines, t.unknown_lines);
}

// A subagent's file lives in "chats/<parent id>/" and is linked to that parent's session key.
TEST_F(GeminiAppendedTest, ListsSubagentSessionsAndLinksThemToTheirParent) {
  const std::string sub = home_ / (std::string(kChats) + "7c1d-main/7c1d-sub.jsonl");
  const auto ref = ref_of("7c1d-sub");
  // The id is the file stem, with no "session-" prefix.
  EXPECT_EQ(ref.path, sub);
  EXPECT_EQ(adapter_.file_ref(sub), ref);
  EXPECT_TRUE(adapter_.manages_parent_links());
  EXPECT_EQ(adapter_.parent_links(),
            (std::vector<std::pair<std::string, std::string>>{{"gemini:7c1d-sub", "gemini:7c1d-main"}}));
  EXPECT_TRUE(adapter_.is_parent_link_event(sub));
  // Only files inside a parent folder count as parent-link events.
  EXPECT_FALSE(adapter_.is_parent_link_event(ref_of(kMain).path));

  const auto meta = adapter_.parse_session(ref).meta;
  EXPECT_EQ(meta.key, "gemini:7c1d-sub");
  EXPECT_EQ(meta.title, "Find the build script");
  EXPECT_EQ(meta.project_path, "/home/dev/app");  // the project of the folder above "chats"

  // Only "<id>.jsonl" files directly in a folder inside "chats" are a subagent's.
  home_.write(std::string(kChats) + "7c1d-main/deeper/x.jsonl", "{}\n", kMtime);
  home_.write(std::string(kChats) + "7c1d-main/session-y.jsonl", "{}\n", kMtime);
  EXPECT_EQ(adapter_.list_session_files().size(), 2u);
  EXPECT_FALSE(adapter_.file_ref(home_ / (std::string(kChats) + "7c1d-main/deeper/x.jsonl")));
}

// A "chats" symlink that points at itself cannot be read; it is reported once by path, and the
// other sessions are still listed.
TEST_F(GeminiAppendedTest, ReportsFoldersThatExistButCannotBeRead) {
  ASSERT_EQ(::mkdir((home_ / ".gemini/tmp/looped").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("chats", (home_ / ".gemini/tmp/looped/chats").c_str()), 0);
  ListingReport report;
  EXPECT_EQ(adapter_.list_session_files(report).size(), 2u);
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, home_ / ".gemini/tmp/looped/chats");

  // When the tmp root itself loops, nothing is listed and the root is reported.
  ASSERT_EQ(::symlink("tmp-loop", (home_ / "tmp-loop").c_str()), 0);
  ListingReport root;
  EXPECT_TRUE(GeminiAdapter(home_ / "tmp-loop", home_ / "projects.json").list_session_files(root).empty());
  ASSERT_EQ(root.unreadable().size(), 1u);
  EXPECT_EQ(root.unreadable()[0].path, home_ / "tmp-loop");

  // A root that is not there is no error: nothing is listed and nothing is reported.
  ListingReport missing;
  EXPECT_TRUE(GeminiAdapter(home_ / "nothing", home_ / "projects.json").list_session_files(missing).empty());
  EXPECT_TRUE(missing.unreadable().empty());
}

// A fifo, or a symlink to /dev/zero, in place of projects.json must neither hang a read nor feed
// it without end.
TEST_F(GeminiAppendedTest, TheProjectsFileIsASideFile) {
  const std::string projects = home_ / ".gemini/projects.json";
  const std::string session = ref_of(kMain).path;
  for (const auto& make : std::vector<std::function<int(const std::string&)>>{
           [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); },
           [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }}) {
    // Each round removes the file left by the previous one before putting its own kind in place.
    ASSERT_EQ(::unlink(projects.c_str()), 0);
    ASSERT_EQ(make(projects), 0);
    EXPECT_EQ(adapter_.cwd_for(session), "");  // neither blocks nor grows
    ListingReport report;
    adapter_.list_session_files(report);
    // The listing reports the projects file by path, along with the reason.
    EXPECT_EQ(report.unreadable(), (std::vector<UnreadablePath>{{projects, "not a regular file"}}));
  }
}

// Copies the main session under a name holding a byte that is not valid UTF-8.
TEST_F(GeminiAppendedTest, AFileNameThatIsNotUtf8KeepsItsBytes) {
  const std::string raw = std::string(kChats) + "session-caf\xff.jsonl";
  home_.add_file("gemini/appended/tmp/app-3f2a/chats/session-2025-04-01T09-00-7c1d.jsonl", raw, kMtime);
  // The id shows U+FFFD in place of that byte, while the path keeps the raw byte, so the file can
  // still be opened.
  const auto ref = ref_of("session-caf\ufffd");
  EXPECT_EQ(ref.path, home_ / raw);
  EXPECT_EQ(adapter_.parse_session(ref).meta.title, "Speed up the build");
  // Mapping the raw path back gives the same ref as the listing.
  EXPECT_EQ(adapter_.file_ref(home_ / raw), ref);
}

// LIRN_HOME moves the agent home. Nothing exists under it, so nothing is listed.
TEST(GeminiAdapterRoot, FollowsTheAgentHome) {
  ::setenv("LIRN_HOME", "/srv/agents", 1);
  const GeminiAdapter adapter;
  EXPECT_EQ(adapter.data_roots(), (std::vector<std::string>{"/srv/agents/.gemini/tmp"}));
  EXPECT_EQ(adapter.projects_file(), "/srv/agents/.gemini/projects.json");
  EXPECT_TRUE(adapter.list_session_files().empty());
}

}  // namespace
}  // namespace lirn
