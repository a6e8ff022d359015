/*
 * Tests of the agent home, tilde expansion, root ownership and adapter choice, run against the
 * live environment. Each test sets LIRN_HOME, HOME or a store variable, through setenv or an
 * EnvGuard, and then builds adapters, which read their roots at that moment. Temporary folders,
 * links, files and modes are made so that homes, roots and problem messages can be compared
 * exactly. roots() gathers every data root of the default roster, so one spelling of a home can be
 * checked against another. as_ordinary_user runs a check in a forked child that holds ordinary
 * ids, so the permission cases hold even when run as the superuser.
 */
#include "lirn/adapters/agent_home.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "lirn/adapters/claude/claude.hpp"
#include "lirn/adapters/cursor/cursor.hpp"
#include "lirn/adapters/dsh/dsh.hpp"
#include "lirn/adapters/grok/grok.hpp"
#include "lirn/adapters/kimi/kimi.hpp"
#include "lirn/adapters/kiro/kiro.hpp"
#include "lirn/adapters/qoder/qoder.hpp"
#include "lirn/adapters/roster.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "tests/support/env_guard.hpp"

namespace lirn {
namespace {

// Every data root of the default roster, as the environment makes it now.
std::vector<std::string> roots() {
  std::vector<std::string> all;
  // The roster is made anew on each call, so the roots follow the variables as they are set now.
  // The order is kept as the roster gives it, so two calls can be compared with ==.
  for (const auto& adapter : create_adapters()) {
    for (auto& root : adapter->data_roots()) all.push_back(std::move(root));
  }
  return all;
}

// The store folders named by a variable of their own.
struct StoreFolder {
  const char* variable;
  std::string folder;  // what the variable names
  std::string file;    // what makes the agent take it, inside the folder
};
// For each entry the tests write `file` under a temporary `folder`, then set `variable` to that
// folder, so the adapter finds a store there to take.
const StoreFolder kStoreFolders[] = {
    {"CODEX_HOME", "codex", "sessions/s.jsonl"},
    {"HERMES_HOME", "hermes", "state.db"},
    {"QODER_CONFIG_DIR", "qoder", "projects/-w/s.jsonl"},
    {"XDG_DATA_HOME", "data", "opencode/opencode.db"},
    {"OPENCLAW_STATE_DIR", "claw", "agents/main/sessions/s.jsonl"},
};

// The byte after the root decides ownership. "/d/projects-old/…" continues "/d/projects" with '-',
// so it is not owned. "#ses-1" after "/d/store.db" is owned. A root with a trailing "/" still owns
// what follows it. A path shorter than the root is never owned.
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

// The second root lies inside the first, so a path under "team" is owned by both of them.
std::vector<AdapterPtr> two_claude_adapters() {
  std::vector<AdapterPtr> list;
  list.push_back(std::make_unique<ClaudeAdapter>("/h/.claude/projects"));
  list.push_back(std::make_unique<ClaudeAdapter>("/h/.claude/projects/team"));
  return list;
}

// ".../team/s.jsonl" is owned by both roots, and the longer one, at index 1, wins. ".../p/s.jsonl"
// is owned only by index 0. "/elsewhere" is owned by neither, so the first Claude adapter is
// taken. Codex has no adapter, so the result is none.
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
  // With a single adapter of the agent, that adapter is chosen even for a path it does not own.
  EXPECT_EQ(adapter_ix_for(one, AgentId::ClaudeCode, "/anything"), 0u);

  // Equal roots: the earlier adapter wins.
  std::vector<AdapterPtr> same;
  same.push_back(std::make_unique<ClaudeAdapter>("/a"));
  same.push_back(std::make_unique<ClaudeAdapter>("/a"));
  EXPECT_EQ(adapter_ix_for(same, AgentId::ClaudeCode, "/a/p/s.jsonl"), 0u);
}

// LIRN_HOME wins over HOME. An empty LIRN_HOME counts the same as an unset one. The default Claude
// root is built on whichever home is in force.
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
  // The working folder is read once, because each relative home below is expected to be joined to
  // it. A "./" in front is dropped by the normalising.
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

// Every root an adapter is made with, from the agent home or given, is anchored then.
TEST(AgentHome, AdaptersAnchorRelativeRootsWhenMade) {
  // QODER_CONFIG_DIR is unset so that the Qoder adapter's default root also comes from the
  // relative home. Each default root must lie in a dot folder under cwd/rel. A relative custom
  // root must become cwd/custom.
  const std::string cwd = std::filesystem::current_path().string();
  ::setenv("LIRN_HOME", "rel", 1);
  ::unsetenv("QODER_CONFIG_DIR");
  std::vector<AdapterPtr> adapters;
  adapters.push_back(std::make_unique<KimiAdapter>());
  adapters.push_back(std::make_unique<KiroAdapter>());
  adapters.push_back(std::make_unique<GrokAdapter>());
  adapters.push_back(std::make_unique<DshAdapter>());
  adapters.push_back(std::make_unique<CursorAdapter>());
  adapters.push_back(std::make_unique<QoderAdapter>());
  for (const auto& adapter : adapters) {
    const std::string id(adapter->agent().as_str());
    for (const auto& root : adapter->data_roots()) EXPECT_TRUE(root.starts_with(cwd + "/rel/.")) << id << " " << root;
    for (const auto& root : adapter->with_custom_root("custom")->data_roots()) {
      EXPECT_TRUE(root.starts_with(cwd + "/custom")) << id << " " << root;
    }
  }
  const auto kimi = KimiAdapter().with_custom_root("custom");
  // The index sits in the parent of the custom root, so "custom" puts it directly in the working
  // folder.
  EXPECT_EQ(dynamic_cast<const KimiAdapter&>(*kimi).session_index(), cwd + "/session_index.jsonl");
  const auto grok = GrokAdapter().with_custom_root("g/sessions");
  // The Grok root is the parent of the given "g/sessions" folder.
  EXPECT_EQ(dynamic_cast<const GrokAdapter&>(*grok).grok_root(), cwd + "/g");
  ::setenv("LIRN_HOME", "/tmp/agents", 1);
}

// Session paths are stored as bytes under the home's default roots: a home with ".."
// in it, or the same home spelt another way, must not make a second set of paths.
TEST(AgentHome, EverySpellingOfAHomeGivesTheSameRoots) {
  const fs::TempDir dir;
  const std::string home = dir / "agents";
  const std::filesystem::path cwd = std::filesystem::current_path();
  const std::string from_cwd = std::filesystem::path(home).lexically_relative(cwd).string();
  // The temporary folder must lie outside the working folder, so the relative spelling holds ".."
  // and resolving it is really exercised.
  ASSERT_NE(from_cwd.find(".."), std::string::npos) << from_cwd;
  ::setenv("LIRN_HOME", home.c_str(), 1);
  const std::vector<std::string> plain = roots();
  // Four spellings: relative with "..", through "x/..", with "./" and "//" and a trailing ".", and
  // relative with a leading "./". Each must give the same home, the same tilde expansion and the
  // same roots as the plain path.
  for (const std::string& spelling : {from_cwd, dir / "x/../agents/", dir / "./agents//.", "./" + from_cwd}) {
    SCOPED_TRACE(spelling);
    ::setenv("LIRN_HOME", spelling.c_str(), 1);
    EXPECT_EQ(agent_home(), home);
    EXPECT_EQ(expand_tilde("~/app"), home + "/app");
    EXPECT_EQ(roots(), plain);
  }
  // No root may keep a "/..", because stored session paths are made from these roots byte for
  // byte.
  for (const auto& root : plain) EXPECT_EQ(root.find("/.."), std::string::npos) << root;
  EXPECT_EQ(ClaudeAdapter().root(), home + "/.claude/projects");
  ::setenv("LIRN_HOME", "/tmp/agents", 1);
}

// A store folder named by its own variable gets one spelling too, as the home does.
TEST(AgentHome, StoreFoldersNamedByTheEnvironmentHaveOneSpelling) {
  const fs::TempDir dir;
  const testing::EnvGuard home("LIRN_HOME", dir / "home");
  ::mkdir((dir / "x").c_str(), 0700);  // "x/.." must lead somewhere for the system too
  for (const auto& c : kStoreFolders) {
    SCOPED_TRACE(c.variable);
    const std::string file = fs::join(dir / c.folder, c.file);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    fs::write_file(file, "{}\n");
    std::vector<std::string> plain;
    {
      // The inner scope puts the variable back before the second guard sets the "x/.." spelling,
      // so each guard restores the value that was there before it.
      const testing::EnvGuard set(c.variable, dir / c.folder);
      plain = roots();
    }
    EXPECT_NE(std::find_if(plain.begin(), plain.end(),
                           [&](const std::string& root) { return root.starts_with(dir / c.folder); }),
              plain.end());
    const testing::EnvGuard set(c.variable, dir / ("x/../" + c.folder + "/."));
    EXPECT_EQ(roots(), plain);
  }
  const std::string opencode_db = dir / "data/opencode/opencode.db";
  const testing::EnvGuard data("XDG_DATA_HOME", dir / "data");
  // OPENCODE_DB is set only while roots() runs. The two calls therefore compare a ".." spelling of
  // the database path with the plain one, under the same XDG_DATA_HOME.
  const auto with_db = [&](const std::string& value) {
    const testing::EnvGuard set("OPENCODE_DB", value);
    return roots();
  };
  EXPECT_EQ(with_db(dir / "data/x/../opencode/opencode.db"), with_db(opencode_db));
}

// "lk/../h2" with lk a link to deep/a/b names deep/a/h2 for the system: the home and
// every store folder spelt that way are read there, never from a decoy at ./h2; a
// spelling without ".." keeps the link's name, which stored paths are made of.
TEST(AgentHome, ALinkBeforeDotDotIsFollowedAsTheSystemDoes) {
  const fs::TempDir dir;
  // canonical is used so the expected path has no link left in the temporary folder itself,
  // matching what the system resolves.
  const std::string real = std::filesystem::canonical(dir.path()).string() + "/deep/a/";
  std::filesystem::create_directories(dir / "deep/a/b");
  // A relative link: for the system, "lk/.." is deep/a. Dropping "lk/.." by text alone would give
  // the temporary folder, where the decoys are written.
  ASSERT_EQ(::symlink("deep/a/b", (dir / "lk").c_str()), 0);
  const auto any_under = [](const std::vector<std::string>& all, const std::string& folder) {
    return std::any_of(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(folder + "/"); });
  };
  const testing::EnvGuard home("LIRN_HOME", dir / "home");
  for (const auto& c : kStoreFolders) {
    SCOPED_TRACE(c.variable);
    // The same store file is written both where the link leads and at the decoy beside "lk". The
    // expected root can then be told apart from the decoy only by how ".." is resolved.
    for (const std::string& folder : {real + c.folder, dir / c.folder}) {  // the store, and a decoy
      fs::write_file(fs::join(folder, c.file), "{\"type\":\"session\"}\n");
    }
    const testing::EnvGuard set(c.variable, dir / ("lk/../" + c.folder));
    const auto found = roots();
    EXPECT_TRUE(any_under(found, real + c.folder));
    EXPECT_FALSE(any_under(found, dir / c.folder));
  }
  {
    const testing::EnvGuard data("XDG_DATA_HOME", real + "data");
    const testing::EnvGuard db("OPENCODE_DB", dir / "lk/../data/opencode/opencode.db");
    EXPECT_TRUE(any_under(roots(), real + "data"));
    EXPECT_FALSE(any_under(roots(), dir / "data"));
  }

  // One Claude session is written under the real h2 and one under the decoy h2. The listed path
  // shows which of the two was read.
  const std::string session = ".claude/projects/-w/s.jsonl";
  const std::string line = R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n";
  fs::write_file(fs::join(real + "h2", session), line);
  fs::write_file(dir / ("h2/" + session), line);  // the decoy
  ASSERT_EQ(::symlink((real + "h2").c_str(), (dir / "to-h2").c_str()), 0);
  struct HomeCase {
    std::string lirn_home, home;
  };
  // A trailing "/" is dropped. "to-h2" has no "..", so it keeps the link's own name. "not-yet"
  // does not exist: after "lk/.." has been resolved to deep/a, the rest "not-yet/x/../y" is
  // reduced by text to deep/a/not-yet/y.
  const HomeCase homes[] = {
      {dir / "lk/../h2", real + "h2"},
      {dir / "lk/../h2/", real + "h2"},
      {dir / "to-h2", dir / "to-h2"},  // no "..": the link's name stays
      {dir / "lk/../not-yet/x/../y", real + "not-yet/y"},
  };
  for (const auto& c : homes) {
    SCOPED_TRACE(c.lirn_home);
    const testing::EnvGuard set("LIRN_HOME", c.lirn_home);
    EXPECT_EQ(agent_home(), c.home);
    const auto listed = ClaudeAdapter().list_session_files();
    // The "/y" home does not exist, so nothing can be listed from it.
    if (c.home.ends_with("/y")) {
      EXPECT_TRUE(listed.empty());
      continue;
    }
    ASSERT_EQ(listed.size(), 1u);
    // The listed path is built on the home as agent_home gives it, for example "…/to-h2/.claude/…"
    // rather than the link's target.
    EXPECT_EQ(listed[0].path, fs::join(c.home, session));
  }
}

// When the value of LIRN_HOME already equals the folder shown, the message says only
// "(LIRN_HOME)". A value spelt another way, as in "home/../missing/", is quoted as "LIRN_HOME=…".
// An empty LIRN_HOME falls back to HOME, and the message then says "(HOME)". A link to a folder is
// no problem. A link loop gives the system's error text.
TEST(AgentHome, ProblemsNameTheFolderAndWhereItCameFrom) {
  const fs::TempDir dir;
  ::mkdir((dir / "home").c_str(), 0700);
  fs::write_file(dir / "file", "x");
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("home", (dir / "link").c_str()), 0);
  ::mkdir((dir / "locked").c_str(), 0);
  // HOME is saved so the test can put it back once the cases have overwritten it.
  const auto saved_home = fs::env_non_empty("HOME");
  struct Case {
    std::string lirn_home, home;
    std::optional<std::string> problem;
  };
  std::vector<Case> cases = {
      {dir / "home", "/nowhere", std::nullopt},
      {dir / "link", "/nowhere", std::nullopt},
      {dir / "missing", dir / "home", "the agent home " + dir / "missing" + " (LIRN_HOME) does not exist"},
      {dir / "home/../missing/", dir / "home",
       "the agent home " + dir / "missing" + " (LIRN_HOME=" + dir / "home/../missing/" + ") does not exist"},
      {dir / "file", dir / "home", "the agent home " + dir / "file" + " (LIRN_HOME) is not a folder"},
      {dir / "loop", dir / "home",
       "the agent home " + dir / "loop" + " (LIRN_HOME) cannot be read: Too many levels of symbolic links"},
      {"", dir / "missing", "the agent home " + dir / "missing" + " (HOME) does not exist"},
      {"", dir / "home", std::nullopt},
  };
  // Permissions do not stop the superuser.
  if (::geteuid() != 0) {
    // A folder with mode 0 cannot be listed by anyone but the superuser, so this case runs only
    // for other users.
    cases.push_back({dir / "locked", dir / "home",
                     "the agent home " + dir / "locked" + " (LIRN_HOME) cannot be read: Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lirn_home + " / " + c.home);
    ::setenv("LIRN_HOME", c.lirn_home.c_str(), 1);
    ::setenv("HOME", c.home.c_str(), 1);
    EXPECT_EQ(agent_home_problem(), c.problem);
  }
  ::chmod((dir / "locked").c_str(), 0700);
  ::setenv("HOME", saved_home.value_or("/home/dev").c_str(), 1);
  ::setenv("LIRN_HOME", "/tmp/agents", 1);
}

// What `check` gives in a child process that holds an ordinary user's ids (the
// superuser passes every mode check; anyone else keeps their own ids); "(none)" for none.
std::string as_ordinary_user(const std::function<std::optional<std::string>()>& check) {
  // The child writes its answer into the pipe. The parent reads until end of file, which comes
  // once the child exits, because the parent closes its own write end first.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    constexpr uid_t kNobody = 65534;
    // setgroups and setresgid come before setresuid, because once the user id has been dropped the
    // process may no longer change its groups.
    const bool dropped = ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 &&
                                              ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                                              ::setresuid(kNobody, kNobody, kNobody) == 0);
    // If the ids could not be dropped, `check` is not run and a fixed text is sent instead, so the
    // test fails rather than passing because the superuser skips the mode checks.
    const std::string said = dropped ? check().value_or("(none)") : "could not take an ordinary user's ids";
    const bool written = ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

// A home its user may list but not search holds no store that user can read: taking it
// would build an empty index that every later build keeps.
TEST(AgentHome, AHomeThatCannotBeSearchedIsAProblem) {
  const fs::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the way in stays open to the child
  struct Case {
    const char* name;
    mode_t mode;
    std::string problem;
  };
  const Case cases[] = {
      {"list-only", 0444, " (LIRN_HOME) cannot be searched: Permission denied"},
      {"search-only", 0111, " (LIRN_HOME) cannot be read: Permission denied"},
      {"open", 0555, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir / c.name;
    // The mode is set by chmod after mkdir, so it is exact whatever the umask is.
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    const testing::EnvGuard set("LIRN_HOME", home);
    const std::string want = c.problem.empty() ? "(none)" : "the agent home " + home + c.problem;
    // The child inherits LIRN_HOME from the guard across fork, so the check sees the same home.
    EXPECT_EQ(as_ordinary_user(agent_home_problem), want);
    ::chmod(home.c_str(), 0700);
  }
}

// Only "~" alone or a text starting with "~/" is expanded. "~dev/app" and a "~" in the middle are
// left as they are. Once LIRN_HOME is emptied, HOME is used.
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
