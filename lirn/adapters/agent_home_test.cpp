#include "lirn/adapters/agent_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lirn/adapters/claude/claude.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

TEST(PathOwns, Table) {
  struct Case {
    std::string root, path;
    bool owns;
  };
  const Case cases[] = {
      {"/d/store.db", "/d/store.db#ses-1", true},
      {"/d/projects", "/d/projects-old/a.jsonl", false},
      {"/d/projects", "/d/projects/a.jsonl", true},
      {"/d/projects/", "/d/projects/a.jsonl", true},
      {"/d/projects", "/d/projects", true},
      {"", "/d/projects", false},
      {"/d/projects", "/d/proj", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_owns(c.root, c.path), c.owns) << c.root << " " << c.path;
}

std::vector<AdapterPtr> two_claude_adapters() {
  std::vector<AdapterPtr> list;
  list.push_back(std::make_unique<ClaudeAdapter>("/h/.claude/projects"));
  list.push_back(std::make_unique<ClaudeAdapter>("/h/.claude/projects/team"));
  return list;
}

TEST(AdapterIxFor, LongestOwningRootWins) {
  const auto list = two_claude_adapters();
  EXPECT_EQ(adapter_ix_for(list, AgentId::ClaudeCode, "/h/.claude/projects/team/s.jsonl"), 1u);
  EXPECT_EQ(adapter_ix_for(list, AgentId::ClaudeCode, "/h/.claude/projects/p/s.jsonl"), 0u);
  EXPECT_EQ(adapter_ix_for(list, AgentId::ClaudeCode, "/elsewhere/s.jsonl"), 0u);
  EXPECT_EQ(adapter_ix_for(list, AgentId::Codex, "/h/.claude/projects/p/s.jsonl"), std::nullopt);
  EXPECT_EQ(adapter_for(list, AgentId::ClaudeCode, "/h/.claude/projects/team/s.jsonl"), list[1].get());
  EXPECT_EQ(adapter_for(list, AgentId::Codex, "/x"), nullptr);

  std::vector<AdapterPtr> one;
  one.push_back(std::make_unique<ClaudeAdapter>("/a"));
  EXPECT_EQ(adapter_ix_for(one, AgentId::ClaudeCode, "/anything"), 0u);

  // Equal roots: the earlier adapter wins.
  std::vector<AdapterPtr> same;
  same.push_back(std::make_unique<ClaudeAdapter>("/a"));
  same.push_back(std::make_unique<ClaudeAdapter>("/a"));
  EXPECT_EQ(adapter_ix_for(same, AgentId::ClaudeCode, "/a/p/s.jsonl"), 0u);
}

TEST(AgentHome, LirnHomeThenHome) {
  ::setenv("HOME", "/home/dev", 1);
  ::setenv("LIRN_HOME", "/tmp/agents", 1);
  EXPECT_EQ(agent_home(), "/tmp/agents");
  EXPECT_EQ(ClaudeAdapter().root(), "/tmp/agents/.claude/projects");
  ::setenv("LIRN_HOME", "", 1);
  EXPECT_EQ(agent_home(), "/home/dev");
  ::unsetenv("LIRN_HOME");
  EXPECT_EQ(agent_home(), "/home/dev");
}

TEST(AbsoluteRoot, RelativeRootsAreTakenFromTheCurrentFolder) {
  const std::string cwd = fs::stdfs::current_path().string();
  EXPECT_EQ(absolute_root(""), "");
  EXPECT_EQ(absolute_root("/a//b/"), "/a//b/");  // an absolute root is kept as given
  EXPECT_EQ(absolute_root("rel"), cwd + "/rel");
  EXPECT_EQ(absolute_root("./a/../b/"), cwd + "/b");
}

TEST(ExpandTilde, Table) {
  ::setenv("HOME", "/home/dev", 1);
  ::setenv("LIRN_HOME", "/tmp/agents", 1);
  EXPECT_EQ(expand_tilde("~"), "/tmp/agents");
  EXPECT_EQ(expand_tilde("~/src/app"), "/tmp/agents/src/app");
  EXPECT_EQ(expand_tilde("~dev/app"), "~dev/app");
  EXPECT_EQ(expand_tilde("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(expand_tilde(""), "");
  ::setenv("LIRN_HOME", "", 1);
  EXPECT_EQ(expand_tilde("~/app"), "/home/dev/app");
}

}  // namespace
}  // namespace lirn
