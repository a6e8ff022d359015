/*
 * Tests GrokAdapter against a fixture tree named "grok", copied under ".grok" in a temporary agent
 * home with one fixed modification time. They cover listing, transcript and metadata parsing,
 * subagent links and their refresh at begin_scan, the filter for parent-link events, pipes,
 * devices and link loops in place of files or folders, worktree stores that cannot be read, and
 * custom roots. The expected ids, texts and counts all depend on that fixture.
 */
#include "lirn/adapters/grok/grok.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/listed.hpp"
#include "tests/support/store_faults.hpp"

namespace lirn {
namespace {

// Every fixture file gets this time; s-child's created and updated times equal it, so those times
// come from its file.
constexpr int64_t kMtime = 1741000000000;
constexpr const char* kApp = ".grok/sessions/%2Fhome%2Fdev%2Fapp";

class GrokAdapterTest : public ::testing::Test {
 protected:
  // Every test begins from a fresh copy of the fixture.
  void SetUp() override { home_.add_tree("grok", ".grok", kMtime); }

  // Takes the ref from a real listing, so a test fails when the session is not listed.
  SessionFileRef ref_of(const GrokAdapter& adapter, const std::string& native_id) const {
    return testing::listed_with_id(adapter, native_id);
  }

  testing::AgentHome home_;
};

TEST_F(GrokAdapterTest, ListsOnlyUpdateStreamsOfSessionFolders) {
  // Each of the following is passed over: an empty stream, a folder without a stream, a stream one
  // level too high, and a loose file.
  home_.write(std::string(kApp) + "/s-empty/updates.jsonl", "", kMtime);
  home_.write(std::string(kApp) + "/s-other/notes.jsonl", "{}\n", kMtime);
  home_.write(".grok/sessions/too-high/updates.jsonl", "{}\n", kMtime);
  home_.write(std::string(kApp) + "/loose.txt", "x", kMtime);
  GrokAdapter adapter;
  const auto ids = testing::listed_ids(adapter);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-child", "s-main"}));
  // file_ref accepts only the exact stream name, even inside a session folder.
  EXPECT_EQ(adapter.file_ref(home_ / (std::string(kApp) + "/s-other/notes.jsonl")), std::nullopt);
}

TEST_F(GrokAdapterTest, ParsesTranscriptAndMetadata) {
  GrokAdapter adapter;
  const auto t = adapter.parse_transcript(ref_of(adapter, "s-main"));
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].text, "Why does login fail?");
  EXPECT_EQ(t.messages[0].timestamp, 1740823200000);
  EXPECT_EQ(t.messages[1].text, "The token has expired.");
  EXPECT_EQ(t.messages[1].thinking, "check the clock");
  EXPECT_EQ(t.messages[1].timestamp, 1740823201000);
  ASSERT_EQ(t.messages[1].tool_calls.size(), 1u);
  EXPECT_EQ(t.messages[1].tool_calls[0].output, "Sat Mar 1");
  EXPECT_TRUE(t.messages[1].tool_calls[0].is_error);
  EXPECT_EQ(t.messages[2].text, "Thanks");
  // The fixture's three unrecognised lines are counted by both parse paths.
  EXPECT_EQ(t.unknown_lines, 3u);
  EXPECT_TRUE(t.sidechains.empty());

  const auto& m = t.meta;
  EXPECT_EQ(m.key, "grok:s-main");
  EXPECT_EQ(m.title, "Fix the login bug");
  EXPECT_EQ(m.project_path, "/home/dev/app");
  EXPECT_EQ(m.project_name, "app");
  EXPECT_EQ(m.git_branch, "main");
  EXPECT_EQ(m.model, "grok-code");
  EXPECT_EQ(m.created_at, 1740823200000);
  EXPECT_EQ(m.updated_at, 1740823260000);
  EXPECT_EQ(m.message_count, 3);

  const auto s = adapter.parse_session(ref_of(adapter, "s-main"));
  // The full parse and the transcript-only parse must agree on the metadata.
  EXPECT_EQ(s.meta, m);
  EXPECT_EQ(s.units.size(), 3u);
  EXPECT_EQ(s.unknown_lines, 3u);
}

TEST_F(GrokAdapterTest, SubagentGroupsWithParentAndIsLinked) {
  GrokAdapter adapter;
  const auto meta = adapter.parse_session(ref_of(adapter, "s-child")).meta;
  EXPECT_EQ(meta.title, "Look up token expiry");
  EXPECT_EQ(meta.project_path, "/home/dev/app");
  EXPECT_EQ(meta.created_at, kMtime);
  EXPECT_EQ(meta.updated_at, kMtime);
  auto links = adapter.parent_links();
  std::sort(links.begin(), links.end());
  // Links run child key to parent key; sub-1 has a link although it is not among the listed ids.
  const std::vector<std::pair<std::string, std::string>> want = {{"grok:s-child", "grok:s-main"},
                                                                 {"grok:sub-1", "grok:s-main"}};
  EXPECT_EQ(links, want);
  EXPECT_TRUE(adapter.manages_parent_links());
}

TEST_F(GrokAdapterTest, BeginScanSeesNewSubagents) {
  GrokAdapter adapter;
  // Held across the rescan, to show that an earlier snapshot is never modified.
  const auto before = adapter.group_ctx();
  home_.write(std::string(kApp) + "/s-main/subagents/a2/meta.json", R"({"child_session_id":"late"})", kMtime);
  // The cached context hides the new subagent until begin_scan.
  EXPECT_EQ(adapter.parent_links().size(), 2u);
  adapter.begin_scan({});
  EXPECT_EQ(adapter.parent_links().size(), 3u);
  // The held snapshot still has its two parents after the swap.
  EXPECT_EQ(before->parents.size(), 2u);
}

TEST_F(GrokAdapterTest, ParentLinkEventsAndSessionPaths) {
  GrokAdapter adapter;
  const std::string root = adapter.sessions_root();
  EXPECT_TRUE(adapter.is_parent_link_event(root + "/p/s/subagents/a/meta.json"));
  EXPECT_TRUE(adapter.is_parent_link_event(root + "/p/s/subagents"));
  EXPECT_FALSE(adapter.is_parent_link_event(root + "/p/s/updates.jsonl"));
  EXPECT_FALSE(adapter.is_parent_link_event(root + "/p/s/subagents-old/x"));
  EXPECT_FALSE(adapter.is_parent_link_event("/elsewhere/subagents/x"));
  SessionMeta meta;
  meta.file_path = root + "/p/s/updates.jsonl";
  EXPECT_EQ(adapter.session_paths(meta), std::vector<std::string>{root + "/p/s"});
  EXPECT_EQ(adapter.data_roots(), std::vector<std::string>{home_ / ".grok/sessions"});
}

// Something other than a regular file where the update stream or a side file belongs:
// the stream is not listed and fails its parse at once; side files are named and passed over.
TEST_F(GrokAdapterTest, PipesAndDevicesNeitherBlockNorCount) {
  // Every special kind gets its own home, so one kind's damage cannot leak into the next.
  for (const auto kind : testing::kSpecials) {
    testing::AgentHome home;
    home.add_tree("grok", ".grok", kMtime);
    const std::string session = home / (std::string(kApp) + "/s-main");
    const std::string cwd = home / (std::string(kApp) + "/.cwd");
    // Both the summary and the project's .cwd become specials.
    testing::make_special(session + "/summary.json", kind);
    testing::make_special(cwd, kind);
    GrokAdapter adapter;
    const auto ref = ref_of(adapter, "s-main");
    const auto parsed = adapter.parse_session(ref);
    // Without a readable summary, the title is the first message's text.
    EXPECT_EQ(parsed.meta.title, "Why does login fail?") << testing::special_name(kind);
    EXPECT_EQ(parsed.meta.project_path, "") << "the summary names no folder";
    EXPECT_EQ(parsed.unreadable, (std::vector<UnreadablePath>{{session + "/summary.json", "not a regular file"}}));
    EXPECT_EQ(adapter.parse_session(ref_of(adapter, "s-child")).meta.project_path, "/home/dev/app")
        << "the project folder's name stands in for its .cwd";
    // The listing names the project's .cwd, which cannot be read.
    EXPECT_EQ(testing::unreadable_paths(adapter), std::vector<std::string>{cwd});

    // Once the only subagent's meta file is a special, there are no links left and .cwd is no
    // longer read.
    testing::make_special(session + "/subagents/a1/meta.json", kind);
    adapter.begin_scan({});
    EXPECT_TRUE(adapter.parent_links().empty()) << testing::special_name(kind);
    EXPECT_EQ(testing::unreadable_paths(adapter), std::vector<std::string>{session + "/subagents/a1/meta.json"})
        << "without a subagent the project's .cwd is not read";

    // With the stream itself a special, only s-child is listed, and a ref taken earlier fails at
    // parse.
    testing::make_special(ref.path, kind);
    EXPECT_EQ(adapter.list_session_files().size(), 1u) << testing::special_name(kind);
    EXPECT_EQ(testing::error_of([&] { adapter.parse_transcript(ref); }), "not a regular file")
        << testing::special_name(kind);
  }
}

// A link loop stands for any folder that exists but cannot be read (it does for root too).
TEST_F(GrokAdapterTest, ListingReportsFoldersThatExistButCannotBeRead) {
  // Self-pointing links make a project folder and a session folder that exist but cannot be
  // opened.
  ASSERT_EQ(::symlink("p-loop", (home_ / ".grok/sessions/p-loop").c_str()), 0);
  ASSERT_EQ(::symlink("s-loop", (home_ / (std::string(kApp) + "/s-loop")).c_str()), 0);
  GrokAdapter adapter;
  // Both fixture sessions are still listed despite the loops.
  EXPECT_EQ(adapter.list_session_files().size(), 2u);
  EXPECT_EQ(testing::unreadable_paths(adapter),
            (std::vector<std::string>{home_ / (std::string(kApp) + "/s-loop/updates.jsonl"),
                                      home_ / ".grok/sessions/p-loop"}));
  // A missing root is simply empty and reports nothing.
  EXPECT_TRUE(testing::unreadable_paths(GrokAdapter(home_ / "nowhere", home_ / "nowhere")).empty());
}

// A worktree store that is there but cannot be read is named once, and costs no session;
// a schema row this SQLite cannot read beside its table (it used to) costs it nothing.
TEST_F(GrokAdapterTest, ListingReportsAWorktreeStoreThatCannotBeRead) {
  const std::string db = home_ / ".grok/worktrees.db";
  const struct {
    const char* name;
    std::function<void()> make;
    bool unreadable;
  } cases[] = {
      {"a readable store",
       [&] { sql::Connection::open(db, sql::OpenMode::ReadWriteCreate).exec("CREATE TABLE worktrees(path, source_repo, repo_name)"); },
       false},
      {"not a database", [&] { fs::write_file(db, std::string(4096, 'x')); }, true},
      {"no worktrees table", [&] { sql::Connection::open(db, sql::OpenMode::ReadWriteCreate).exec("CREATE TABLE other(x)"); },
       true},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }, true},
      {"an endless view in the table's place",
       [&] {
         sql::Connection::open(db, sql::OpenMode::ReadWriteCreate)
             .exec("CREATE VIEW worktrees AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                   "SELECT '/w/' || x AS path, '/r' AS source_repo, 'r' AS repo_name FROM c");
       },
       true},
      {"a virtual table in its place",
       [&] {
         sql::Connection::open(db, sql::OpenMode::ReadWriteCreate)
             .exec("CREATE VIRTUAL TABLE worktrees USING fts5(path, source_repo, repo_name)");
       },
       true},
      {"a view of a newer SQLite beside the table",
       [&] {
         sql::Connection::open(db, sql::OpenMode::ReadWriteCreate)
             .exec("CREATE TABLE worktrees(path, source_repo, repo_name); PRAGMA writable_schema = ON; "
                   "INSERT INTO sqlite_schema VALUES ('view', 'v_agg', 'v_agg', 0, "
                   "'CREATE VIEW v_agg AS SELECT string_agg(path, '','' ORDER BY path) FROM worktrees');"
                   "PRAGMA writable_schema = OFF;");
       },
       false},
      {"the table declared as a newer SQLite does",
       [&] {
         sql::Connection::open(db, sql::OpenMode::ReadWriteCreate)
             .exec("CREATE TABLE worktrees(path, source_repo, repo_name); PRAGMA writable_schema = ON; "
                   "UPDATE sqlite_schema SET sql = 'CREATE TABLE worktrees(path, source_repo, repo_name, "
                   "later DEFAULT (1_000))' WHERE name = 'worktrees'; PRAGMA writable_schema = OFF;");
       },
       true},
  };
  // Every case starts with no store file at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    c.make();
    GrokAdapter adapter;
    // begin_scan is what reads the store for this case.
    adapter.begin_scan({});
    // A store that cannot be read never costs a session.
    EXPECT_EQ(adapter.list_session_files().size(), 2u);
    EXPECT_EQ(testing::unreadable_paths(adapter), c.unreadable ? std::vector<std::string>{db} : std::vector<std::string>{});
    adapter.end_scan();
  }
}

TEST_F(GrokAdapterTest, CustomRoots) {
  GrokAdapter adapter;
  const std::string grok = home_ / ".grok";
  // Checks both roots that with_custom_root derives from `root`.
  auto check = [&](const std::string& root, const std::string& sessions, const std::string& grok_root) {
    const auto custom = adapter.with_custom_root(root);
    const auto& g = dynamic_cast<const GrokAdapter&>(*custom);
    EXPECT_EQ(g.sessions_root(), sessions) << root;
    EXPECT_EQ(g.grok_root(), grok_root) << root;
  };
  check(grok, grok + "/sessions", grok);
  check(grok + "/sessions", grok + "/sessions", grok);
  // A folder with no "sessions" inside, and not itself named that, serves as both roots.
  check(home_ / "plain", home_ / "plain", home_ / "plain");
}

}  // namespace
}  // namespace lirn
