/*
 * Checks the grouping rules on hand-built contexts, then the loader against a temporary tree of
 * session folders and a real SQLite worktree store placed at the Grok root.
 */
#include "lirn/adapters/grok/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lirn/util/fs.hpp"
#include "lirn/util/percent.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn::grok {
namespace {

using Opt = std::optional<std::string>;

TEST(GrokGroupTest, PathHelpers) {
  EXPECT_EQ(normalize_path("/a/b///"), "/a/b");
  EXPECT_EQ(normalize_path("/private/var/x/"), "/var/x");
  EXPECT_EQ(normalize_path("/private/tmp/x"), "/private/tmp/x");

  // "-pr-" cuts only at its last occurrence, and "/" has no last component to cut.
  EXPECT_EQ(ephemeral_plan_path("/w/app-pr-1-pr-2"), Opt("/w/app-pr-1"));
  EXPECT_EQ(ephemeral_plan_path("/w/app"), Opt("/w/app"));
  EXPECT_EQ(ephemeral_plan_path("/"), std::nullopt);

  EXPECT_EQ(percent_decode("%2Fhome%2fdev%2Fapp"), "/home/dev/app");
  // Malformed escapes stay as written, while a decoded byte that is not valid UTF-8 becomes
  // U+FFFD.
  EXPECT_EQ(percent_decode("100%zz%4"), "100%zz%4");
  EXPECT_EQ(percent_decode("%FF"), "\uFFFD");
}

TEST(GrokGroupTest, Remotes) {
  struct Case {
    std::string remote;
    Opt local;
    Opt name;
  };
  // Each remote is checked against both functions; a path remote always has a local checkout,
  // while URL and scp forms only give names.
  const Case cases[] = {
      {"/src/app.origin.git", "/src/app", "app"},
      {"/src/app.git", "/src/app", "app"},
      {"/src/app//", "/src/app", "app"},
      {"/.git", "/", std::nullopt},
      {"git@github.com:dev/tool.git", std::nullopt, "tool"},
      {" https://example.com/dev/site/ ", std::nullopt, "site"},
      {"https://example.com/dev/x.git.git", std::nullopt, "x"},
      {"ssh://host/user@weird", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_checkout_from_remote(c.remote), c.local) << c.remote;
    EXPECT_EQ(repo_name_from_remote(c.remote), c.name) << c.remote;
  }
}

TEST(GrokGroupTest, CanonicalProjectRules) {
  GroupCtx ctx;
  // Rows naming the root, however spelt, group nothing.
  ctx.worktrees = {{"/", "/src/everything", ""},
                   {"//", "/src/everything", ""},
                   {"/./", "/src/everything", ""},
                   {"/..", "/src/everything", ""},
                   {"/private/var/wt/feature/", "/src/app", ""},
                   {"/home/u/.grok/worktrees/named/x", "/src/named", "Named"},
                   {"/elsewhere", "/src/byname", "github-lib"}};
  // A chain grandchild→child→root, a two-session cycle and a parentless orphan exercise every exit
  // of the ancestry walk.
  ctx.parents = {{"child", {"root", "/proj/root"}},
                 {"grandchild", {"child", "/proj/child"}},
                 {"c1", {"c2", "/p/c1"}},
                 {"c2", {"c1", "/p/c2"}},
                 {"orphan", {"", "/p/orphan"}}};
  const std::string grok = "/home/u/.grok";
  const std::vector<std::string> none;
  // The leading empty remote checks that blank remotes are skipped before the first real one
  // decides.
  const std::vector<std::string> ssh = {"", "git@host:dev/repo.git"};
  struct Case {
    std::string cwd;
    std::vector<std::string> remotes;
    std::string id;
    Project want;
  };
  // Cases are ordered by rule: ancestry, empty cwd, worktree by path (with the "feature-2"
  // boundary case), worktree by name, temporary checkouts, then plain fallback; "plan-pr-7" is not
  // a "wt-" folder, so it stays its own project.
  const Case cases[] = {
      {"/x", none, "grandchild", {"/proj/root", "root"}},
      {"/x", none, "c1", {"/p/c2", "c2"}},
      {"/x", none, "orphan", {"/x", "x"}},
      {"", none, "s", {"", "Unknown project"}},
      {"/var/wt/feature", none, "s", {"/src/app", "app"}},
      {"/var/wt/feature/sub/", none, "s", {"/src/app", "app"}},
      {"/var/wt/feature-2", none, "s", {"/var/wt/feature-2", "feature-2"}},
      {"/private/var/wt/feature", none, "s", {"/src/app", "app"}},
      {"/home/u/.grok/worktrees/named/y", none, "s", {"/src/named", "Named"}},
      {"/home/u/.grok/worktrees/github-lib/z", none, "s", {"/src/byname", "github-lib"}},
      {"/home/u/.grok/worktrees/github-tool", none, "s", {"/home/u/.grok/worktrees/github-tool", "tool"}},
      {"/home/u/.grok/worktrees/github-tool", ssh, "s", {"/home/u/.grok/worktrees/github-tool", "repo"}},
      {"/tmp/a/wt-1", ssh, "s", {"git-remote:repo", "repo"}},
      {"/var/folders/q/T/grok-1/wt-2", {"/src/app.git"}, "s", {"/src/app", "app"}},
      {"/tmp/b/wt-fix-pr-7", none, "s", {"/tmp/b/wt-fix", "wt-fix"}},
      {"/tmp/b/plan-pr-7", ssh, "s", {"/tmp/b/plan-pr-7", "plan-pr-7"}},
      {"/home/u/unrelated", none, "s", {"/home/u/unrelated", "unrelated"}},
      {"/opt/other", none, "s", {"/opt/other", "other"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_project(c.cwd, c.remotes, grok, c.id, ctx), c.want) << c.cwd << " " << c.id;
  }
}

TEST(GrokGroupTest, ParentLinksSkipSelfAndEmptyParents) {
  GroupCtx ctx;
  // Only "a" yields a link: a self-parent and an empty parent are both dropped.
  ctx.parents = {{"a", {"p", "/w"}}, {"self", {"self", "/w"}}, {"none", {"", "/w"}}};
  const std::vector<std::pair<std::string, std::string>> want = {{"grok:a", "grok:p"}};
  EXPECT_EQ(parent_links(ctx), want);
}

// The temporary folder serves as both the Grok root, where worktrees.db is looked for, and the
// parent of the sessions folder.
class GrokLoadTest : public ::testing::Test {
 protected:
  std::string put(const std::string& rel, std::string_view text) {
    const std::string path = fs::join(dir_.path(), rel);
    fs::write_file(path, text);
    return path;
  }
  std::string sessions() const { return fs::join(dir_.path(), "sessions"); }
  fs::TempDir dir_{"lirn-grok-"};
  StoreHandles stores_{"grok-worktrees"};
};

TEST_F(GrokLoadTest, ReadsParentsFromSubagentMeta) {
  // This project folder has no ".cwd", so its directory is the decoded name "/w/app".
  put("sessions/%2Fw%2Fapp/s1/subagents/a/meta.json", R"({"child_session_id":"c1","subagent_id":"c2"})");
  put("sessions/%2Fw%2Fapp/s1/subagents/b/meta.json", R"({"parent_session_id":"p9","child_session_id":"c3"})");
  // Broken JSON contributes no references and does not stop the other meta files in the same
  // folder.
  put("sessions/%2Fw%2Fapp/s1/subagents/c/meta.json", "{broken");
  // A blank ".cwd" falls back to the folder name, so c4's directory is "spaces".
  put("sessions/spaces/.cwd", " \n\t");
  put("sessions/spaces/s2/subagents/a/meta.json", R"({"child_session_id":"c4"})");
  put("sessions/named/.cwd", "  /real/dir\n");
  put("sessions/named/s3/subagents/a/meta.json", R"({"child_session_id":"c5"})");
  const auto ctx = load_group_ctx(stores_, sessions(), dir_.path());
  EXPECT_TRUE(ctx->worktrees.empty());
  const std::map<std::string, ParentRef> want = {{"c1", {"s1", "/w/app"}},
                                                 {"c2", {"s1", "/w/app"}},
                                                 {"c3", {"p9", "/w/app"}},
                                                 {"c4", {"s2", "spaces"}},
                                                 {"c5", {"s3", "/real/dir"}}};
  EXPECT_EQ(ctx->parents, want);
}

TEST_F(GrokLoadTest, ReadsWorktreeRowsSkippingNonText) {
  {
    auto db = sql::Connection::open(fs::join(dir_.path(), "worktrees.db"), sql::OpenMode::ReadWriteCreate);
    // Only the first two rows survive: an integer path, an empty path and a blob source are
    // skipped, and a NULL repo name becomes "".
    db.exec("CREATE TABLE worktrees(path, source_repo, repo_name);"
            "INSERT INTO worktrees VALUES('/w/a','/src/a','a'),('/w/b','/src/b',NULL),(7,'/src/c','c'),"
            "('','/src/d','d'),('/w/e',X'00','e');");
  }
  const auto ctx = load_group_ctx(stores_, sessions(), dir_.path());
  const std::vector<WorktreeRow> want = {{"/w/a", "/src/a", "a"}, {"/w/b", "/src/b", ""}};
  EXPECT_EQ(ctx->worktrees, want);
}

// With neither a store nor a sessions folder, loading still succeeds with an empty context.
TEST_F(GrokLoadTest, MissingStoreGivesEmptyContext) {
  const auto ctx = load_group_ctx(stores_, sessions(), dir_.path());
  EXPECT_TRUE(ctx->worktrees.empty());
  EXPECT_TRUE(ctx->parents.empty());
}

}  // namespace
}  // namespace lirn::grok
