/*
 * Checks QoderAdapter against a temporary agent home: how the root is chosen, which files are
 * listed and accepted, and how special, missing and unreadable files fail. It also checks how a
 * transcript becomes metadata and which paths and roots an adapter reports. Every test starts with
 * QODER_CONFIG_DIR unset, so a no-argument adapter uses home/.qoder/projects. Files are written
 * with the mtime kMtime so that file times compare exactly.
 */
#include "lirn/adapters/qoder/qoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/store_faults.hpp"

namespace lirn {
namespace {

constexpr int64_t kMtime = 1741000000000;  // 2025-03-03
// One user record with text, the smallest transcript the tests list and parse. Unlike the empty
// file in the listing test, it is not left out.
constexpr const char* kLine = R"({"type":"user","uuid":"u1","message":{"content":"hi"}})"
                              "\n";

class QoderAdapterTest : public ::testing::Test {
 protected:
  // default_root reads this variable, so a value inherited from the outer environment would change
  // the no-argument adapter's root.
  void SetUp() override { ::unsetenv("QODER_CONFIG_DIR"); }

  std::string root() const { return home_ / ".qoder/projects"; }

  testing::AgentHome home_;
};

std::vector<std::string> paths_of(const std::vector<SessionFileRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.path);
  return out;
}

// x.txt is no transcript and deep/s.jsonl sits two folders below projects, so at first the config
// folder holds no listable session and the home store is kept. Once p/s.jsonl exists, the config
// folder is taken. An empty variable counts as unset.
TEST_F(QoderAdapterTest, ChoosesTheConfigFolderOnlyWhenItHoldsSessions) {
  home_.write("cfg/projects/p/empty-folder/x.txt", "x", kMtime);
  home_.write("cfg/projects/p/deep/s.jsonl", kLine, kMtime);  // too deep to count
  ::setenv("QODER_CONFIG_DIR", (home_ / "cfg").c_str(), 1);
  EXPECT_EQ(QoderAdapter().root(), root());
  home_.write("cfg/projects/p/s.jsonl", kLine, kMtime);
  EXPECT_EQ(QoderAdapter().root(), home_ / "cfg/projects");
  ::setenv("QODER_CONFIG_DIR", "", 1);
  EXPECT_EQ(QoderAdapter().root(), root());
}

// A relative config folder is anchored once, when the adapter is made: the paths it
// lists still name the files from another working folder.
TEST_F(QoderAdapterTest, ARelativeConfigFolderIsAnchoredAtTheCurrentFolder) {
  home_.write("cfg/projects/p/s.jsonl", kLine, kMtime);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(home_.path());
  ::setenv("QODER_CONFIG_DIR", "cfg", 1);
  const QoderAdapter adapter;
  // The working folder is restored before the checks, so they pass only if the root was made
  // absolute when the adapter was built.
  std::filesystem::current_path(before);
  EXPECT_EQ(adapter.root(), home_ / "cfg/projects");
  EXPECT_EQ(paths_of(adapter.list_session_files()), std::vector<std::string>{home_ / "cfg/projects/p/s.jsonl"});
}

// Something other than a regular file where a transcript belongs: it is not listed, and
// one swapped after listing fails its parse at once; nothing blocks.
TEST_F(QoderAdapterTest, PipesAndDevicesNeitherBlockNorCount) {
  const QoderAdapter adapter(root());
  // file_ref is taken while the path is still a regular file, so the later parse meets the special
  // file itself. Unlinking it lets the next kind start from a fresh write.
  for (const auto kind : testing::kSpecials) {
    const std::string path = home_.write(".qoder/projects/p/s.jsonl", kLine, kMtime);
    const auto ref = adapter.file_ref(path);
    ASSERT_TRUE(ref);
    testing::make_special(path, kind);
    EXPECT_TRUE(adapter.list_session_files().empty()) << testing::special_name(kind);
    EXPECT_EQ(testing::error_of([&] { adapter.parse_session(*ref); }), "not a regular file")
        << testing::special_name(kind);
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST_F(QoderAdapterTest, ListingReportsARootThatExistsButCannotBeRead) {
  // A link to itself exists but never resolves, so the listing reports it. A root that does not
  // exist at all is not reported.
  ASSERT_EQ(::symlink("loop", (home_ / "loop").c_str()), 0);
  EXPECT_EQ(testing::unreadable_paths(QoderAdapter(home_ / "loop")), std::vector<std::string>{home_ / "loop"});
  EXPECT_TRUE(testing::unreadable_paths(QoderAdapter(home_ / "nowhere")).empty());
}

TEST_F(QoderAdapterTest, ListsFilesInTheRootAndOneFolderDownSortedByPath) {
  home_.write(".qoder/projects/p2/b.jsonl", kLine, kMtime);
  home_.write(".qoder/projects/a.jsonl", kLine, kMtime);
  home_.write(".qoder/projects/p1/z.jsonl", kLine, kMtime);
  home_.write(".qoder/projects/p1/deep/s.jsonl", kLine, kMtime);
  home_.write(".qoder/projects/p1/empty.jsonl", "", kMtime);
  home_.write(".qoder/projects/p1/.hidden.jsonl", kLine, kMtime);
  home_.write(".qoder/projects/p1/notes.txt", kLine, kMtime);
  home_.write("outside/linked.jsonl", kLine, kMtime);
  std::filesystem::create_directories(root());
  ASSERT_EQ(::symlink((home_ / "outside").c_str(), (root() + "/linked-folder").c_str()), 0);

  const QoderAdapter adapter(root());
  // Left out are deep/s.jsonl two levels down, the empty file, the dot-named file, the .txt file
  // and the file reached through the linked folder. Byte order puts a.jsonl before p1/ and p2/, so
  // refs[1] is p1/z.jsonl.
  const auto refs = adapter.list_session_files();
  EXPECT_EQ(paths_of(refs), (std::vector<std::string>{root() + "/a.jsonl", root() + "/p1/z.jsonl", root() + "/p2/b.jsonl"}));
  EXPECT_EQ(refs[1].native_id, "z");
  EXPECT_EQ(refs[1].agent, AgentId::Qoder);
  EXPECT_EQ(refs[1].mtime_ms, kMtime);
  EXPECT_GT(refs[1].size, 0);
  EXPECT_TRUE(QoderAdapter(home_ / "nowhere").list_session_files().empty());
}

TEST_F(QoderAdapterTest, FileRefAcceptsOnlyTheRootAndOneFolderDown) {
  home_.write(".qoder/projects/s.jsonl", kLine, kMtime);
  home_.write(".qoder/projects/a/s.jsonl", kLine, kMtime);
  home_.write(".qoder/projects/a/b/s.jsonl", kLine, kMtime);
  home_.write(".qoder/elsewhere.jsonl", kLine, kMtime);
  home_.write(".qoder/projects#a/s.jsonl", kLine, kMtime);
  const QoderAdapter adapter(root());
  struct Case {
    std::string path;
    bool accepted;
  };
  // //a/./s.jsonl is accepted once normalised. x/s.jsonl shares the root's text with no slash
  // after it. The #a case shows the prefix test adds a slash. missing.jsonl is in range but does
  // not exist.
  const Case cases[] = {
      {root() + "/s.jsonl", true},
      {root() + "/a/s.jsonl", true},
      {root() + "//a/./s.jsonl", true},
      {root() + "/a/b/s.jsonl", false},
      {root() + "/../elsewhere.jsonl", false},
      {home_ / ".qoder/elsewhere.jsonl", false},
      {root() + "x/s.jsonl", false},
      {root() + "#a/s.jsonl", false},
      {root() + "/a/missing.jsonl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter.file_ref(c.path).has_value(), c.accepted) << c.path;
  EXPECT_EQ(adapter.file_ref(root() + "/a/s.jsonl")->native_id, "s");
}

TEST_F(QoderAdapterTest, ParsesTheFixtureSession) {
  // The fixture tree holds one session, and a no-argument adapter finds it at the default root.
  home_.add_tree("qoder/projects", ".qoder/projects", kMtime);
  const QoderAdapter adapter;
  const auto refs = adapter.list_session_files();
  ASSERT_EQ(refs.size(), 1u);

  const auto session = adapter.parse_session(refs[0]);
  const auto& meta = session.meta;
  EXPECT_EQ(meta.key, "qoder:sess-main");
  EXPECT_EQ(meta.agent, AgentId::Qoder);
  EXPECT_EQ(meta.native_id, "sess-main");
  // A local adapter leaves host empty; RemoteAdapter fills it with the owner's host.
  EXPECT_EQ(meta.host, "");
  EXPECT_EQ(meta.title, "Login bug fix");
  EXPECT_EQ(meta.project_path, "/home/dev/app");
  EXPECT_EQ(meta.project_name, "app");
  EXPECT_EQ(meta.git_branch, "main");
  EXPECT_EQ(meta.model, "qoder-1");
  EXPECT_EQ(meta.created_at, iso_ms("2025-03-01T10:00:00Z"));
  EXPECT_EQ(meta.updated_at, kMtime);  // the file is newer than its last record
  EXPECT_EQ(meta.message_count, 4);
  EXPECT_EQ(meta.tokens_used, 115);
  EXPECT_EQ(meta.file_path, refs[0].path);
  EXPECT_EQ(meta.file_size, refs[0].size);
  // Two lines of the fixture are records the parser skips, and parse_transcript below must count
  // the same two.
  EXPECT_EQ(session.unknown_lines, 2u);
  ASSERT_EQ(session.units.size(), 4u);
  // The second unit joins its text and tool lines, one per line.
  EXPECT_EQ(session.units[1].text, "Looking\nBash ls\nRead /x");

  const auto transcript = adapter.parse_transcript(refs[0]);
  EXPECT_EQ(transcript.meta, meta);
  EXPECT_EQ(transcript.messages.size(), 4u);
  EXPECT_TRUE(transcript.sidechains.empty());
  EXPECT_EQ(transcript.unknown_lines, 2u);
}

TEST_F(QoderAdapterTest, TitleSourcesInOrder) {
  const std::string u_meta = R"({"type":"user","uuid":"u1","isMeta":true,"message":{"content":"injected"}})";
  const std::string u_text = R"({"type":"user","uuid":"u2","parentUuid":"u1","message":{"content":"Real prompt"}})";
  struct Case {
    const char* name;
    std::string content;
    std::string title;
    int64_t count;
  };
  // Each case rewrites the same file. In the last case, count 0 shows that an isMeta record is not
  // counted as a message, and with no typed prompt the title is Untitled.
  const Case cases[] = {
      {"custom beats ai", u_text + "\n" + R"({"type":"custom-title","customTitle":"Custom"})" "\n" +
                              R"({"type":"ai-title","aiTitle":"AI"})", "Custom", 1},
      {"ai beats last prompt", u_text + "\n" + R"({"type":"ai-title","aiTitle":"AI"})" "\n" +
                                   R"({"type":"last-prompt","lastPrompt":"Last"})", "AI", 1},
      {"tag-only custom falls through", u_text + "\n" + R"({"type":"custom-title","customTitle":"<command-name>"})",
       "Real prompt", 1},
      {"first typed user message", u_meta + "\n" + u_text, "Real prompt", 1},
      {"only injected context", u_meta, "Untitled", 0},
  };
  const QoderAdapter adapter(root());
  for (const auto& c : cases) {
    const std::string path = home_.write(".qoder/projects/p/s.jsonl", c.content + "\n", kMtime);
    const auto session = adapter.parse_session(*adapter.file_ref(path));
    EXPECT_EQ(session.meta.title, c.title) << c.name;
    EXPECT_EQ(session.meta.message_count, c.count) << c.name;
    // No record times: both ends of the session are the file's time.
    EXPECT_EQ(session.meta.created_at, kMtime) << c.name;
    EXPECT_EQ(session.meta.updated_at, kMtime) << c.name;
    // No record carries token counts, so tokens_used stays unset.
    EXPECT_FALSE(session.meta.tokens_used.has_value()) << c.name;
  }
}

TEST_F(QoderAdapterTest, UnreadableFileFailsTheParse) {
  const QoderAdapter adapter(root());
  // The reference names a file that was never written, so both parse paths must throw Error rather
  // than return an empty session.
  SessionFileRef ref{"gone", root() + "/p/gone.jsonl", kMtime, 10, AgentId::Qoder};
  EXPECT_THROW(adapter.parse_session(ref), Error);
  EXPECT_THROW(adapter.parse_transcript(ref), Error);
}

TEST_F(QoderAdapterTest, SessionPathsAddTheSessionFolder) {
  const std::string file = home_.write(".qoder/projects/p/s1.jsonl", kLine, kMtime);
  const QoderAdapter adapter(root());
  SessionMeta meta;
  meta.native_id = "s1";
  meta.file_path = file;
  EXPECT_EQ(adapter.session_paths(meta), std::vector<std::string>{file});
  std::filesystem::create_directories(root() + "/p/s1");
  EXPECT_EQ(adapter.session_paths(meta), (std::vector<std::string>{file, root() + "/p/s1"}));
  std::filesystem::create_directories(root() + "/other");
  meta.native_id = "../other";  // an id from a stored row is never a path
  // Joined to root/p, ../other would name root/other, which exists. The id is refused because it
  // is not a plain name.
  EXPECT_EQ(adapter.session_paths(meta), std::vector<std::string>{file});
}

TEST_F(QoderAdapterTest, CustomRootAndDataRoots) {
  std::filesystem::create_directories(home_ / "cfg/projects");
  const QoderAdapter adapter(root());
  EXPECT_EQ(adapter.agent(), AgentId::Qoder);
  EXPECT_EQ(adapter.data_roots(), std::vector<std::string>{root()});
  // cfg holds a projects folder, so projects is appended. A root already ending in projects is
  // kept as is, not doubled. A missing root is kept unchanged.
  EXPECT_EQ(adapter.with_custom_root(home_ / "cfg")->data_roots(), std::vector<std::string>{home_ / "cfg/projects"});
  EXPECT_EQ(adapter.with_custom_root(home_ / "cfg/projects")->data_roots(),
            std::vector<std::string>{home_ / "cfg/projects"});
  EXPECT_EQ(adapter.with_custom_root(home_ / "missing")->data_roots(), std::vector<std::string>{home_ / "missing"});
}

}  // namespace
}  // namespace lirn
