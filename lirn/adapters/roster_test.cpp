/*
 * Checks how the adapter roster is put together. build_roster is given a fixed list of test
 * adapters plus location overrides and disabled locations. The tests compare the adapters it
 * keeps, each written as one line by describe, and the locations it reports with their flags.
 * Other tests point LIRN_HOME at a folder and check create_adapters, and check
 * create_adapter_roster_for, which reads custom roots and disabled locations from an index store.
 * The last test builds one roster, then changes a host's mirror folder step by step and reads the
 * same adapters after each change.
 */
#include "lirn/adapters/roster.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "lirn/adapters/claude/claude.hpp"
#include "lirn/adapters/mirror_folder.hpp"
#include "lirn/adapters/remote.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An adapter that is nothing but its roots; it can leave roots out when `can_drop`.
class RootsAdapter final : public AgentAdapter {
 public:
  RootsAdapter(AgentId agent, std::vector<std::string> roots, bool can_drop = false)
      : agent_(agent), roots_(std::move(roots)), can_drop_(can_drop) {}

  AgentId agent() const override { return agent_; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override { return {}; }
  ParsedSession parse_session(const SessionFileRef&) const override { throw Error("unused"); }
  ParsedTranscript parse_transcript(const SessionFileRef&) const override { throw Error("unused"); }
  std::vector<std::string> data_roots() const override { return roots_; }
  // A custom root replaces the whole root list rather than adding to it, and the copy keeps
  // can_drop, so an adapter made for a custom root drops roots just as the adapter it was made
  // from.
  AdapterPtr with_custom_root(const std::string& root) const override {
    return std::make_unique<RootsAdapter>(agent_, std::vector<std::string>{root}, can_drop_);
  }
  bool supports_individual_root_removal() const override { return can_drop_; }
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override {
    // Answering nullopt instead of an unchanged copy is what the removed-root and
    // disabled-location cases rely on to keep or drop a root the adapter cannot leave out.
    if (!can_drop_) return std::nullopt;
    std::vector<std::string> left;
    // The remaining roots keep their order. Matching is exact string equality, so the
    // disabled-location cases with a trailing or doubled slash show that build_roster normalises
    // paths before it calls this. Dropping every root gives an adapter with an empty list, not
    // nullopt.
    for (const auto& r : roots_) {
      if (std::find(roots.begin(), roots.end(), r) == roots.end()) left.push_back(r);
    }
    return std::make_unique<RootsAdapter>(agent_, left, true);
  }

 private:
  AgentId agent_;
  std::vector<std::string> roots_;
  bool can_drop_;
};

// Stand-ins for four defaults: one root each, except codex's two droppable roots.
std::vector<AdapterPtr> defaults() {
  // The order here is the order the roster must keep: one fixed root, two droppable roots, two
  // droppable roots, then one fixed root. That makes six roots in all, which is why the first test
  // expects six locations.
  std::vector<AdapterPtr> list;
  list.push_back(std::make_unique<RootsAdapter>(AgentId::ClaudeCode, std::vector<std::string>{"/h/.claude/projects"}));
  list.push_back(std::make_unique<RootsAdapter>(
      AgentId::Codex, std::vector<std::string>{"/h/.codex/sessions", "/h/.codex/archived_sessions"}, true));
  list.push_back(std::make_unique<RootsAdapter>(
      AgentId::Opencode, std::vector<std::string>{"/h/oc/opencode.db", "/h/oc/opencode-next.db"}, true));
  list.push_back(std::make_unique<RootsAdapter>(AgentId::Kiro, std::vector<std::string>{"/h/.kiro/sessions/cli"}));
  return list;
}

// "agent root,root" per adapter.
std::vector<std::string> describe(const std::vector<AdapterPtr>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) {
    std::string line(a->agent().as_str());
    // The first root follows a space and each later root a comma, so roots /a and /b give "<agent>
    // /a,/b". An adapter with no roots gives its agent name alone, with no trailing space.
    const char* sep = " ";
    for (const auto& r : a->data_roots()) {
      line += sep + r;
      sep = ",";
    }
    out.push_back(line);
  }
  return out;
}

TEST(Roster, WithoutSettingsHoldsTheDefaultsInOrder) {
  // With no overrides and no disabled locations, every default survives unchanged and in the order
  // defaults() gave.
  const auto roster = build_roster(defaults(), {}, {});
  EXPECT_THAT(describe(roster.adapters),
              ElementsAre("claude-code /h/.claude/projects", "codex /h/.codex/sessions,/h/.codex/archived_sessions",
                          "opencode /h/oc/opencode.db,/h/oc/opencode-next.db", "kiro /h/.kiro/sessions/cli"));
  // Locations are flattened root by root in adapter order. Index 0 is the first adapter's only
  // root, 1 and 2 are the second adapter's, 3 and 4 the third's, and 5 is the last adapter's
  // single root.
  ASSERT_EQ(roster.locations.size(), 6u);
  // Both flags are true for a default root of the droppable two-root adapter. For the last
  // adapter, which cannot drop roots, the third field is false, so that field differs between the
  // two kinds of adapter.
  EXPECT_EQ(roster.locations[1], (AdapterLocation{"/h/.codex/sessions", true, true, AgentId::Codex}));
  EXPECT_EQ(roster.locations[5], (AdapterLocation{"/h/.kiro/sessions/cli", true, false, AgentId::Kiro}));
}

TEST(Roster, CustomRootsAndRemovedDefaults) {
  // overrides holds, in order: the custom roots as agent and path, the agents whose defaults are
  // removed, and the single default roots removed. adapters is the describe output expected.
  struct Case {
    const char* name;
    LocationOverrides overrides;
    std::vector<std::string> adapters;
  };
  // Most cases also remove the defaults of the agents they are not about, so the expected list
  // shows only the adapter under test. A custom root is built from the agent's default adapter
  // even when that default is removed, and it adds nothing when the agent has no default.
  const std::vector<Case> cases = {
      {"removed agent with a custom root: the custom adapter comes after the defaults",
       {{{AgentId::ClaudeCode, "/mnt/claude"}}, {AgentId::ClaudeCode}, {}},
       {"codex /h/.codex/sessions,/h/.codex/archived_sessions", "opencode /h/oc/opencode.db,/h/oc/opencode-next.db",
        "kiro /h/.kiro/sessions/cli", "claude-code /mnt/claude"}},
      {"two custom roots of one agent, in the order given",
       {{{AgentId::Kiro, "/b"}, {AgentId::Kiro, "/a"}}, {AgentId::ClaudeCode, AgentId::Codex, AgentId::Opencode}, {}},
       {"kiro /h/.kiro/sessions/cli", "kiro /b", "kiro /a"}},
      {"a custom root of an agent without a default adds nothing",
       {{{AgentId::Hermes, "/x"}}, {AgentId::ClaudeCode, AgentId::Codex, AgentId::Opencode}, {}},
       {"kiro /h/.kiro/sessions/cli"}},
      {"a removed root the adapter cannot leave out is still read",
       {{}, {AgentId::Codex, AgentId::Opencode, AgentId::Kiro}, {{AgentId::ClaudeCode, "/h/.claude/projects"}}},
       {"claude-code /h/.claude/projects"}},
      {"a removed root is left out where the adapter can",
       {{}, {AgentId::ClaudeCode, AgentId::Opencode, AgentId::Kiro}, {{AgentId::Codex, "/h/.codex/sessions"}}},
       {"codex /h/.codex/archived_sessions"}},
      {"every root removed: the default goes",
       {{},
        {AgentId::ClaudeCode, AgentId::Codex, AgentId::Kiro},
        {{AgentId::Opencode, "/h/oc/opencode.db"}, {AgentId::Opencode, "/h/oc/opencode-next.db"}}},
       {}},
  };
  // Each case builds from a fresh defaults() list, so nothing removed or added in one case carries
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(build_roster(defaults(), c.overrides, {}).adapters), c.adapters);
  }
}

// Disabling works differently from the removed-root override: disabling the only root of an
// adapter that cannot drop roots takes the whole adapter out. Paths match after a trailing or
// doubled slash is normalised, but only under the same agent and only as the whole path, so a
// parent folder matches nothing.
TEST(Roster, DisabledLocations) {
  struct Case {
    const char* name;
    std::vector<AgentPath> disabled;
    std::vector<std::string> adapters;
    // enabled holds one flag per location, in the order traced in the first test, so the list
    // always has six entries whether or not a root is disabled.
    std::vector<bool> enabled;
  };
  const std::vector<Case> cases = {
      {"the only root of an adapter that cannot leave roots out",
       {{AgentId::ClaudeCode, "/h/.claude/projects/"}},
       {"codex /h/.codex/sessions,/h/.codex/archived_sessions", "opencode /h/oc/opencode.db,/h/oc/opencode-next.db",
        "kiro /h/.kiro/sessions/cli"},
       {false, true, true, true, true, true}},
      {"one of two roots: the rest is read",
       {{AgentId::Codex, "/h/.codex//archived_sessions"}},
       {"claude-code /h/.claude/projects", "codex /h/.codex/sessions",
        "opencode /h/oc/opencode.db,/h/oc/opencode-next.db", "kiro /h/.kiro/sessions/cli"},
       {true, true, false, true, true, true}},
      {"every root of an adapter",
       {{AgentId::Opencode, "/h/oc/opencode.db"}, {AgentId::Opencode, "/h/oc/opencode-next.db"}},
       {"claude-code /h/.claude/projects", "codex /h/.codex/sessions,/h/.codex/archived_sessions",
        "kiro /h/.kiro/sessions/cli"},
       {true, true, true, false, false, true}},
      {"the right path under another agent disables nothing",
       {{AgentId::Kiro, "/h/.claude/projects"}, {AgentId::ClaudeCode, "/h/.claude"}},
       {"claude-code /h/.claude/projects", "codex /h/.codex/sessions,/h/.codex/archived_sessions",
        "opencode /h/oc/opencode.db,/h/oc/opencode-next.db", "kiro /h/.kiro/sessions/cli"},
       {true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto roster = build_roster(defaults(), {}, c.disabled);
    EXPECT_EQ(describe(roster.adapters), c.adapters);
    std::vector<bool> enabled;
    // Disabled roots stay listed in roster.locations with enabled false, even though no adapter
    // reads them any more.
    for (const auto& loc : roster.locations) enabled.push_back(loc.enabled);
    EXPECT_EQ(enabled, c.enabled);
  }
}

TEST(Roster, DefaultsReadTheAgentHome) {
  // Overwriting is on, so any earlier value is replaced. The variable remains set for later tests
  // in the process, and each later test that depends on the home sets its own.
  setenv("LIRN_HOME", "/home/someone", 1);
  const auto adapters = create_adapters();
  ASSERT_FALSE(adapters.empty());
  EXPECT_EQ(adapters[0]->agent(), AgentId::ClaudeCode);
  EXPECT_THAT(adapters[0]->data_roots(), ElementsAre("/home/someone/.claude/projects"));
  // The roster order, which breaks ties wherever the roster is searched; adapters that
  // exist keep their places in it.
  const std::vector<AgentId> order = {
      AgentId::ClaudeCode, AgentId::Codex, AgentId::Qoder,  AgentId::Copilot,     AgentId::Cursor,
      AgentId::Opencode,   AgentId::Kiro,  AgentId::Gemini, AgentId::Pi,          AgentId::Omp,
      AgentId::Grok,       AgentId::Kimi,  AgentId::Antigravity, AgentId::Dsh,    AgentId::Hermes,
      AgentId::Openclaw};
  // next only moves forward: each adapter's agent must be found at or after the place of the one
  // before it. An agent that is out of order or listed twice pushes next past the end and fails
  // the assertion.
  size_t next = 0;
  for (const auto& adapter : adapters) {
    while (next < order.size() && order[next] != adapter->agent()) ++next;
    ASSERT_LT(next, order.size()) << "out of order: " << adapter->agent().as_str();
    ++next;
  }
  // All sixteen are there.
  std::vector<AgentId> agents;
  // The loop above also passes when agents are missing; comparing with the full order fails in
  // that case too.
  for (const auto& adapter : adapters) agents.push_back(adapter->agent());
  EXPECT_EQ(agents, order);
}

TEST(Roster, IsBuiltFromTheIndexSettings) {
  // The temporary folder serves as both the agent home and the index folder, so the first default
  // root lies under it.
  fs::TempDir dir;
  setenv("LIRN_HOME", dir.path().c_str(), 1);
  const std::string db = dir / "lirn.db";
  // Opening the store creates the settings tables that the inserts below write to.
  auto store = Store::open(db);
  {
    // The connection is scoped so that it ends before the roster reads the same file.
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadWrite);
    // /mnt/a is both a custom root and disabled. It shows up as a location but adds no adapter, so
    // exactly one line of the first agent remains: the default.
    conn.exec(
        "INSERT INTO custom_roots(agent, path, added_at) VALUES ('claude-code', '/mnt/a', 1), ('Codex', '/mnt/c', 2);"
        "INSERT INTO disabled_locations(agent, path, disabled_at) VALUES ('claude-code', '/mnt/a', 1);");
  }
  const std::string claude = "claude-code " + dir.path() + "/.claude/projects";
  auto claude_entries = [](const std::vector<std::string>& described) {
    return std::count_if(described.begin(), described.end(),
                         [](const std::string& d) { return d.starts_with("claude-code "); });
  };
  auto roster = create_adapter_roster_for(*store);
  EXPECT_EQ(describe(roster.adapters).front(), claude);
  EXPECT_EQ(claude_entries(describe(roster.adapters)), 1);
  // The custom root comes last among the locations, marked disabled, with its third field false.
  EXPECT_EQ(roster.locations.back(), (AdapterLocation{"/mnt/a", false, false, AgentId::ClaudeCode}));

  // Settings that cannot be read count as none.
  {
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadWrite);
    // With both settings tables gone the reads fail. The roster must still build, holding the
    // defaults alone.
    conn.exec("DROP TABLE disabled_locations; DROP TABLE custom_roots;");
  }
  roster = create_adapter_roster_for(*store);
  EXPECT_EQ(describe(roster.adapters).front(), claude);
  EXPECT_EQ(claude_entries(describe(roster.adapters)), 1);
}

// A host's sessions are read from its mirror only as the mirror rule takes it, checked
// at every read rather than when the roster is built: a roster built before the mirror
// was there reads it once it is, and reads nothing once a link is put at "remotes" or
// "remotes/<host>" to a folder of someone else's.
TEST(Roster, AHostsMirrorIsCheckedAtEveryRead) {
  fs::TempDir dir;
  setenv("LIRN_HOME", dir.path().c_str(), 1);
  const std::string idx = dir / "idx";
  const std::string other = dir / "other";
  std::filesystem::create_directories(idx);
  // other holds a session laid out like a mirror for devbox. The cases later link the mirror or
  // the remotes folder into it, and its file must never be listed.
  fs::write_file(fs::join(other, "devbox/.claude/projects/p/theirs.jsonl"), "{}");
  auto store = Store::open(fs::join(idx, "lirn.db"));
  store->add_remote_host("devbox");
  const auto roster = create_adapter_roster_for(*store);
  // A registered host gets one adapter per remote layout, each reporting the host name.
  EXPECT_EQ(std::count_if(roster.adapters.begin(), roster.adapters.end(),
                          [](const AdapterPtr& a) { return a->host() == "devbox"; }),
            static_cast<long>(remote_agent_layouts().size()));
  // listed asks the same roster's devbox adapters on every call, so each case checks what a read
  // sees after the change, not what was there when the roster was built.
  const auto listed = [&] {
    std::vector<std::string> ids;
    for (const auto& a : roster.adapters) {
      if (a->host() != "devbox") continue;
      for (const auto& ref : a->list_session_files()) ids.push_back(ref.native_id);
    }
    return ids;
  };
  const std::string mirror = fs::join(idx, "remotes/devbox");
  // The cases run in sequence, each starting from the folders the previous case left. An expected
  // id is the file name without its extension, so own.jsonl gives "own". A mirror holding sessions
  // but no mark file is still read.
  const struct {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> read;
  } cases[] = {
      {"no mirror yet", [] {}, {}},
      {"a mirror of an earlier version",
       [&] { fs::write_file(fs::join(mirror, ".claude/projects/p/own.jsonl"), "{}"); }, {"own"}},
      {"marked for this index",
       [&] {
         // The mark names the index id, the index file name and the host. The store's id is
         // dereferenced here, so this case needs the store to have one.
         fs::write_file(fs::join(mirror, ".lirn-mirror"), mirror_mark_text(*store->index_id(), "lirn.db", "devbox"));
       },
       {"own"}},
      {"marked for this index's file before it was rebuilt",
       [&] {
         // A different id with the same index file name is still accepted: the mark is taken as
         // this index's file.
         fs::write_file(fs::join(mirror, ".lirn-mirror"),
                        mirror_mark_text("fedcba9876543210fedcba9876543210", "lirn.db", "devbox"));
       },
       {"own"}},
      {"marked for a second index beside it",
       [&] {
         // A second store opened in the same folder has its own id and file name. A mark naming it
         // turns this mirror away from the first index's roster.
         const auto second = Store::open(fs::join(idx, "second.db"));
         fs::write_file(fs::join(mirror, ".lirn-mirror"), mirror_mark_text(*second->index_id(), "second.db", "devbox"));
       },
       {}},
      {"marked for this index once more",
       [&] {
         fs::write_file(fs::join(mirror, ".lirn-mirror"), mirror_mark_text(*store->index_id(), "lirn.db", "devbox"));
       },
       {"own"}},
      {"the mirror a link",
       [&] {
         // The real mirror is set aside so that a later case can restore it. The link put in its
         // place points at other/devbox, whose file must not be listed.
         std::filesystem::rename(mirror, mirror + "-was");
         std::filesystem::create_directory_symlink(fs::join(other, "devbox"), mirror);
       },
       {}},
      {"the remotes folder a link",
       [&] {
         // Removing the link leaves its target alone. The real mirror goes back, then the whole
         // remotes folder is moved aside with it and replaced by a link to other, so
         // remotes/devbox again resolves into other.
         std::filesystem::remove(mirror);
         std::filesystem::rename(mirror + "-was", mirror);
         std::filesystem::rename(fs::join(idx, "remotes"), fs::join(idx, "remotes-was"));
         std::filesystem::create_directory_symlink(other, fs::join(idx, "remotes"));
       },
       {}},
      {"a file in its place",
       [&] {
         // Removing remotes drops only the link. A plain file at the mirror path is not a folder
         // to read, so nothing is listed.
         std::filesystem::remove(fs::join(idx, "remotes"));
         std::filesystem::create_directories(fs::join(idx, "remotes"));
         fs::write_file(mirror, "x");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // make must run before listed, and the cases must stay in this order, since each one builds on
    // the state the one before left.
    c.make();
    EXPECT_EQ(listed(), c.read);
  }
}

}  // namespace
}  // namespace lirn
