#include "lirn/adapters/agent_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lirn/adapters/claude/claude.hpp"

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

// Roots are stored in session paths: a relative one would name other files from
// another working folder.
TEST(AgentHome, RelativeHomesAreAnchoredAtTheCurrentFolder) {
  const std::string cwd = std::filesystem::current_path().string();
  ::setenv("HOME", "/home/dev", 1);
  ::setenv("LIRN_HOME", "rel/agents", 1);
  EXPECT_EQ(agent_home(), cwd + "/rel/agents");
  EXPECT_EQ(expand_tilde("~/app"), cwd + "/rel/agents/app");
  ::setenv("LIRN_HOME", "", 1);
  ::setenv("HOME", "./dev-home", 1);
  EXPECT_EQ(agent_home(), cwd + "/dev-home");
  ::setenv("HOME", "/home/dev", 1);
}

TEST(AbsolutePath, Table) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {"/abs/x", "/abs/x"}, {"", ""},         {"rel", cwd + "/rel"},      {"rel/", cwd + "/rel/"},
      {".", cwd},           {"./", cwd},      {"./.kiro/x", cwd + "/.kiro/x"}, {".//a", cwd + "/a"},
      {"../up", cwd + "/../up"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.given), c.want) << c.given;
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
