/*
 * Tests the remote-host layer: the fixed layout table, how a host's mirror folder is derived from
 * the index path, and how RemoteAdapter rewrites keys and host while passing listings and paths
 * through. A fixed-answer adapter isolates the wrapper's rewriting from real parsing, and real
 * adapters over temporary files check the same through actual session stores. Later cases build
 * mirrors holding links to local stores, mirrors refused outright, and links swapped in while a
 * call runs, and check that nothing outside the mirror is listed or read. The last case builds the
 * roster from a store holding enabled, disabled and invalid host rows.
 */
#include "lirn/adapters/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "lirn/adapters/antigravity/antigravity.hpp"
#include "lirn/adapters/claude/claude.hpp"
#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/confined_reads.hpp"
#include "lirn/adapters/copilot/copilot.hpp"
#include "lirn/adapters/hermes/hermes.hpp"
#include "lirn/adapters/mirror_folder.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/roster.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The rows must follow the same agent order that create_remote_adapters walks, and every probed
// path must appear once across the whole table; the set catches a path shared by two rows.
TEST(RemoteLayout, TableShape) {
  const auto rows = remote_agent_layouts();
  ASSERT_EQ(rows.size(), 16u);
  const std::vector<AgentId> order = {
      AgentId::ClaudeCode, AgentId::Codex, AgentId::Qoder, AgentId::Copilot,     AgentId::Cursor, AgentId::Opencode,
      AgentId::Kiro,       AgentId::Gemini, AgentId::Pi,   AgentId::Omp,         AgentId::Grok,   AgentId::Kimi,
      AgentId::Antigravity, AgentId::Dsh,  AgentId::Hermes, AgentId::Openclaw};
  std::set<std::string_view> paths;
  size_t path_count = 0;
  std::vector<std::string_view> excludes;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].agent, order[i]) << i;
    EXPECT_FALSE(rows[i].root.empty());
    EXPECT_FALSE(rows[i].paths.empty()) << rows[i].root;
    for (const auto path : rows[i].paths) {
      ++path_count;
      EXPECT_TRUE(paths.insert(path).second) << "listed twice: " << path;
      // A SQLite store's shared-memory companion is never listed, though its WAL may be, as the
      // row checked below shows.
      EXPECT_FALSE(path.ends_with("-shm")) << path;
      // Relative, plain and free of "..": these become remote shell words and local paths.
      EXPECT_FALSE(path.starts_with('/')) << path;
      EXPECT_EQ(path.find(".."), std::string_view::npos) << path;
      // Only lowercase letters, digits, ".", "_", "-" and "/" pass, so a space, a quote or an
      // uppercase letter in any path fails this check.
      EXPECT_EQ(path.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-/"), std::string_view::npos) << path;
    }
    // Excludes are gathered row by row in table order, so the check below fixes both the patterns
    // and the order of the rows they come from.
    excludes.insert(excludes.end(), rows[i].excludes.begin(), rows[i].excludes.end());
  }
  EXPECT_EQ(path_count, 27u);
  EXPECT_THAT(excludes, ElementsAre("session_search.sqlite*", "auth-profiles.json", "openclaw-agent.sqlite*"));
  // Index 1 is the second agent in the order above; its store is listed together with its WAL.
  EXPECT_THAT(rows[1].paths, ElementsAre(".codex/sessions", ".codex/archived_sessions", ".codex/state_5.sqlite",
                                         ".codex/state_5.sqlite-wal"));
  // A row's root may itself be one of its paths, with sibling files copied beside it.
  EXPECT_EQ(rows[7].root, ".gemini/tmp");
  EXPECT_THAT(rows[7].paths, ElementsAre(".gemini/tmp", ".gemini/projects.json"));
}

TEST(RemoteLayout, MirrorFolders) {
  struct Case {
    std::string index_path;
    std::optional<std::string> folder;
    std::optional<std::string> mirror;  // of host "dev-box"
  };
  // "//" collapses to one separator, a trailing "/" is dropped before the parent is taken, a bare
  // file name gives the folder "" and so a relative mirror, and the root folder "/" joins without
  // doubling its slash.
  const Case cases[] = {
      {"/data/lirn/lirn.db", "/data/lirn", "/data/lirn/remotes/dev-box"},
      {"/data/lirn//lirn.db", "/data/lirn", "/data/lirn/remotes/dev-box"},
      {"lirn.db", "", "remotes/dev-box"},
      {"/lirn.db", "/", "/remotes/dev-box"},
      {"rel/dir/lirn.db/", "rel/dir", "rel/dir/remotes/dev-box"},
      {"", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_folder(c.index_path), c.folder) << c.index_path;
    EXPECT_EQ(remote_mirror_folder(c.index_path, "dev-box"), c.mirror) << c.index_path;
  }
  // A "user@host" form is accepted as it stands, the "@" kept in the folder name.
  EXPECT_EQ(remote_mirror_folder("/d/lirn.db", "me@dev-box"), "/d/remotes/me@dev-box");
  // A name that is not a host name never becomes a path.
  for (const std::string bad : {"", ".", "..", "../x", "a/b", "-oProxyCommand=x", "dev box", "@dev"}) {
    EXPECT_EQ(remote_mirror_folder("/d/lirn.db", bad), std::nullopt) << bad;
  }
}

// An adapter whose answers are fixed: keys and links are given, roots are its root.
class FixedAdapter final : public AgentAdapter {
 public:
  // Every answer is built from the agent and root alone; can_drop decides whether
  // excluding_data_roots yields a replacement or none.
  FixedAdapter(AgentId agent, std::string root, bool can_drop = false)
      : agent_(agent), root_(std::move(root)), can_drop_(can_drop) {}

  AgentId agent() const override { return agent_; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override {
    // Always one session, native id "s1", at the root's s1.jsonl.
    return {SessionFileRef{"s1", root_ + "/s1.jsonl", 5, 10, agent_}};
  }
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>&) const override {
    // Keyed by file path, with the same metadata parse_session gives, so the wrapper's rewriting
    // of quick metadata can be checked.
    return std::map<std::string, SessionMeta>{{root_ + "/s1.jsonl", meta("s1")}};
  }
  ParsedSession parse_session(const SessionFileRef& ref) const override {
    // The native id "broken" throws, so a test can see an inner error pass through the wrapper.
    if (ref.native_id == "broken") throw Error("cannot parse");
    // The 2 is the unknown-line count the wrapper must leave alone.
    return ParsedSession{meta(ref.native_id), {IndexUnit{}}, 2};
  }
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override {
    return ParsedTranscript{meta(ref.native_id), {TranscriptMessage{}}, {}, 1};
  }
  bool manages_parent_links() const override { return true; }
  std::vector<std::pair<std::string, std::string>> parent_links() const override {
    const std::string a(agent_.as_str());
    // The second link has a child key with no ":" and a parent whose native part holds colons,
    // both edge cases of rekey.
    return {{a + ":child", a + ":parent"}, {"bare", a + ":p:with:colons"}};
  }
  std::vector<std::string> data_roots() const override { return {root_}; }
  AdapterPtr with_custom_root(const std::string& root) const override {
    return std::make_unique<FixedAdapter>(agent_, root, can_drop_);
  }
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>&) const override {
    if (!can_drop_) return std::nullopt;
    // The replacement is rooted at root + "-rest", so a test can tell it from the original.
    return std::make_unique<FixedAdapter>(agent_, root_ + "-rest", true);
  }

 private:
  SessionMeta meta(const std::string& id) const {
    SessionMeta m;
    // An empty host gives a key of the form "agent:native", e.g. "grok:s1" here.
    m.key = session_key(agent_, "", id);
    m.agent = agent_;
    m.native_id = id;
    m.title = "t";
    m.file_path = root_ + "/" + id + ".jsonl";
    return m;
  }
  AgentId agent_;
  std::string root_;
  bool can_drop_;
};

TEST(RemoteAdapter, RewritesMetadataAndKeysOnly) {
  fs::TempDir dir;
  const std::string root = dir / "m/.grok/sessions";
  // Writing the file makes the mirror and the inner root exist on disk, with the root inside the
  // mirror.
  fs::write_file(root + "/s1.jsonl", "{}");
  RemoteAdapter remote(std::make_unique<FixedAdapter>(AgentId::Grok, root, true), dir / "m",
                       {std::nullopt, dir / "lirn.db", "dev-box"});
  EXPECT_EQ(remote.agent(), AgentId::Grok);
  EXPECT_EQ(remote.host(), "dev-box");

  // Listings and paths pass through: the mirror's paths, no host.
  const auto refs = remote.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].path, root + "/s1.jsonl");
  EXPECT_EQ(remote.data_roots(), (std::vector<std::string>{root}));
  EXPECT_TRUE(remote.manages_parent_links());

  const ParsedSession parsed = remote.parse_session(refs[0]);
  // The inner key "grok:s1" loses its part before the first ":", and "s1" becomes the native part
  // of "grok:dev-box:s1".
  EXPECT_EQ(parsed.meta.key, "grok:dev-box:s1");
  EXPECT_EQ(parsed.meta.host, "dev-box");
  EXPECT_EQ(parsed.meta.native_id, "s1");
  // Only key and host change; the file path stays the mirror's own.
  EXPECT_EQ(parsed.meta.file_path, root + "/s1.jsonl");
  EXPECT_EQ(parsed.units.size(), 1u);
  EXPECT_EQ(parsed.unknown_lines, 2u);

  const ParsedTranscript transcript = remote.parse_transcript(refs[0]);
  EXPECT_EQ(transcript.meta.key, "grok:dev-box:s1");
  EXPECT_EQ(transcript.messages.size(), 1u);

  SessionFileRef broken = refs[0];
  broken.native_id = "broken";
  // The inner adapter's error reaches the caller unchanged.
  EXPECT_THROW(remote.parse_session(broken), Error);

  const auto quick = remote.quick_meta(refs);
  ASSERT_TRUE(quick);
  ASSERT_EQ(quick->count(root + "/s1.jsonl"), 1u);
  EXPECT_EQ(quick->at(root + "/s1.jsonl").key, "grok:dev-box:s1");
  EXPECT_EQ(quick->at(root + "/s1.jsonl").host, "dev-box");

  // Both keys of every link; a key without ":" is the native part whole, and a native
  // id with ":" in it survives.
  EXPECT_THAT(remote.parent_links(), ElementsAre(Pair("grok:dev-box:child", "grok:dev-box:parent"),
                                                 Pair("grok:dev-box:bare", "grok:dev-box:p:with:colons")));
}

TEST(RemoteAdapter, ReRootingKeepsTheHost) {
  RemoteAdapter fixed(std::make_unique<FixedAdapter>(AgentId::Codex, "/m/.codex"), "/m", {std::nullopt, "/lirn.db", "dev-box"});
  // A re-rooted wrapper keeps its host while its roots come from the new inner adapter.
  const AdapterPtr moved = fixed.with_custom_root("/elsewhere");
  EXPECT_EQ(moved->host(), "dev-box");
  EXPECT_EQ(moved->data_roots(), (std::vector<std::string>{"/elsewhere"}));
  // An inner adapter that cannot drop roots makes the wrapper answer none as well, not a wrapped
  // empty adapter.
  EXPECT_EQ(fixed.excluding_data_roots({"/m/.codex"}), std::nullopt);

  RemoteAdapter droppable(std::make_unique<FixedAdapter>(AgentId::Codex, "/m/.codex", true), "/m",
                          {std::nullopt, "/lirn.db", "dev-box"});
  auto reduced = droppable.excluding_data_roots({"/m/.codex"});
  // Both the optional and the adapter inside it must be set before they are read.
  ASSERT_TRUE(reduced && *reduced);
  EXPECT_EQ((*reduced)->host(), "dev-box");
  EXPECT_EQ((*reduced)->data_roots(), (std::vector<std::string>{"/m/.codex-rest"}));
}

// One fixed adapter per agent, rooted under "/home/u/", with one agent optionally left out, to
// check how create_remote_adapters matches adapters to table rows.
std::vector<AdapterPtr> fixed_defaults(std::optional<AgentId> missing = std::nullopt) {
  std::vector<AdapterPtr> list;
  for (const AgentId agent : AgentId::all()) {
    if (agent != missing) list.push_back(std::make_unique<FixedAdapter>(agent, "/home/u/" + std::string(agent.as_str())));
  }
  return list;
}

TEST(RemoteAdapter, CreateFollowsTheTable) {
  const auto defaults = fixed_defaults();
  const auto remote = create_remote_adapters(defaults, "/idx/remotes/dev-box", {std::nullopt, "/idx/lirn.db", "dev-box"});
  ASSERT_EQ(remote.size(), 16u);
  for (size_t i = 0; i < remote.size(); ++i) {
    const auto& row = remote_agent_layouts()[i];
    EXPECT_EQ(remote[i]->agent(), row.agent);
    EXPECT_EQ(remote[i]->host(), "dev-box");
    // Each wrapper's root is the mirror joined with its row's root, replacing the inner adapter's
    // home root.
    EXPECT_EQ(remote[i]->data_roots(), (std::vector<std::string>{"/idx/remotes/dev-box/" + std::string(row.root)}));
  }
  // The given adapters are left as they were.
  EXPECT_EQ(defaults[0]->data_roots(), (std::vector<std::string>{"/home/u/claude-code"}));
  EXPECT_EQ(defaults[0]->host(), "");

  // A row whose agent has no adapter is skipped, so 16 rows less one give 15 wrappers.
  const auto without_kiro = create_remote_adapters(fixed_defaults(AgentId::Kiro), "/m", {std::nullopt, "/lirn.db", "dev-box"});
  EXPECT_EQ(without_kiro.size(), 15u);
  for (const auto& a : without_kiro) EXPECT_NE(a->agent(), AgentId::Kiro);
}

// One JSON session line with a fixed working folder, ending in a newline so lines can be
// concatenated into a file.
std::string claude_line(const std::string& type, const std::string& ts, const std::string& text) {
  return dump_json(Json{{"type", type},
                        {"cwd", "/work/app"},
                        {"timestamp", ts},
                        {"message", {{"role", type}, {"content", text}}}}) +
         "\n";
}

// A real Claude Code store read locally and through a host's mirror.
TEST(RemoteAdapter, ClaudeSessionCarriesTheHost) {
  fs::TempDir dir;
  const std::string body = claude_line("user", "2025-03-01T10:00:00Z", "Where is the config?") +
                           claude_line("assistant", "2025-03-01T10:00:05Z", "In conf/.");
  fs::write_file(dir / "home/.claude/projects/-work-app/abc.jsonl", body);
  // The same body locally and in the mirror, so the two parses can be compared field by field.
  fs::write_file(dir / "idx/remotes/dev-box/.claude/projects/-work-app/abc.jsonl", body);

  const ClaudeAdapter local(dir / "home/.claude/projects");
  std::vector<AdapterPtr> defaults;
  defaults.push_back(local.with_custom_root(dir / "home/.claude/projects"));
  const auto remote = create_remote_adapters(defaults, dir / "idx/remotes/dev-box", {std::nullopt, dir / "idx/lirn.db", "dev-box"});
  ASSERT_EQ(remote.size(), 1u);

  const auto local_refs = local.list_session_files();
  const auto remote_refs = remote[0]->list_session_files();
  ASSERT_EQ(local_refs.size(), 1u);
  ASSERT_EQ(remote_refs.size(), 1u);
  EXPECT_EQ(remote_refs[0].path, dir / "idx/remotes/dev-box/.claude/projects/-work-app/abc.jsonl");
  EXPECT_EQ(remote_refs[0].native_id, "abc");
  // Looking up a listed path gives back a ref to that same path.
  EXPECT_EQ(remote[0]->file_ref(remote_refs[0].path)->path, remote_refs[0].path);

  const auto here = local.parse_session(local_refs[0]).meta;
  const auto there = remote[0]->parse_session(remote_refs[0]).meta;
  // The local key has no host part; the remote one inserts the host between agent and native id.
  EXPECT_EQ(here.key, "claude-code:abc");
  EXPECT_EQ(here.host, "");
  EXPECT_EQ(there.key, "claude-code:dev-box:abc");
  EXPECT_EQ(there.host, "dev-box");
  // Title and project folder come from the same content and match unchanged.
  EXPECT_EQ(there.title, here.title);
  EXPECT_EQ(there.project_path, "/work/app");
  EXPECT_EQ(remote[0]->parse_transcript(remote_refs[0]).meta.key, "claude-code:dev-box:abc");
}

// The mirror holds OpenClaw's agents folder without its stores (they are not copied).
TEST(RemoteAdapter, OpenclawSessionCarriesTheHost) {
  fs::TempDir dir;
  fs::write_file(dir / "idx/remotes/dev-box/.openclaw/agents/main/sessions/abc.jsonl",
                 R"({"type":"message","id":"a","message":{"role":"user","content":"From the server"}})" "\n");
  std::vector<AdapterPtr> defaults;
  // The given adapter points at a home folder that never exists; only the wrapper's root, taken
  // from the table row, is read.
  defaults.push_back(std::make_unique<OpenclawAdapter>(dir / "home/.openclaw/agents"));
  const auto remote = create_remote_adapters(defaults, dir / "idx/remotes/dev-box", {std::nullopt, dir / "idx/lirn.db", "dev-box"});
  ASSERT_EQ(remote.size(), 1u);
  const auto refs = remote[0]->list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  // A lookup by path gives a ref equal in every field to the listed one.
  EXPECT_EQ(remote[0]->file_ref(refs[0].path), refs[0]);
  const auto parsed = remote[0]->parse_transcript(refs[0]);
  EXPECT_EQ(parsed.meta.key, "openclaw:dev-box:abc");
  EXPECT_EQ(parsed.meta.host, "dev-box");
  // The title comes from the text of the only message.
  EXPECT_EQ(parsed.meta.title, "From the server");
}

// A mirror as a sync that copied links as links could leave it: the host's own session
// beside links that lead to this machine's stores, absolute or climbing out with "..",
// to a folder, a session file, a store, a store's folder and a store's WAL.
TEST(RemoteAdapter, NothingLeadsOutOfTheMirror) {
  namespace stdfs = std::filesystem;
  fs::TempDir dir;
  const std::string local = dir / "home";
  const std::string mirror = dir / "idx/remotes/dev-box";
  const std::string line = claude_line("user", "2025-03-01T10:00:00Z", "local secret");
  fs::write_file(local + "/.claude/projects/-mine/secret.jsonl", line);
  fs::write_file(mirror + "/.claude/projects/-srv/own.jsonl", claude_line("user", "2025-03-01T10:00:00Z", "remote"));
  // An absolute link to a local project folder.
  stdfs::create_directory_symlink(local + "/.claude/projects/-mine", mirror + "/.claude/projects/abs");
  // Five levels up from the mirror's projects folder reach the temporary folder, so this relative
  // link lands on the same local project folder.
  stdfs::create_directory_symlink("../../../../../home/.claude/projects/-mine", mirror + "/.claude/projects/climb");
  // A file link placed inside the host's own project folder, beside its real session.
  stdfs::create_symlink(local + "/.claude/projects/-mine/secret.jsonl", mirror + "/.claude/projects/-srv/file.jsonl");

  testing::fixture_store(local + "/.hermes/state.db", {"hermes/root.sql"});
  // A whole local store folder, linked in place of the host's.
  stdfs::create_directory_symlink(local + "/.hermes", mirror + "/.hermes");
  const std::string antigravity_db = "/.gemini/antigravity-cli/conversation_summaries.db";
  testing::fixture_store(local + antigravity_db, {"antigravity/store.sql"});
  stdfs::create_directories(mirror + "/.gemini/antigravity-cli");
  // A real folder in the mirror holding a link to the local store file.
  stdfs::create_symlink(local + antigravity_db, mirror + antigravity_db);
  // The host's own Copilot store, in WAL mode, whose WAL is a link to a local store's
  // WAL, which still holds all of that store's rows.
  const std::string copilot_db = "/.copilot/session-store.db";
  {
    // The host's real store holds only an unrelated table, so any session rows read from it could
    // come only through the linked WAL.
    auto host_store = testing::fixture_store(mirror + copilot_db, {});
    host_store.exec("PRAGMA journal_mode=WAL; CREATE TABLE unrelated(x);");
    auto local_store = testing::fixture_store(local + copilot_db, {});
    // Turning off automatic checkpoints keeps the fixture's rows in the WAL rather than the main
    // file.
    local_store.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    local_store.exec(fs::read_file(testing::fixture_path("copilot/store.sql")));
    // The WAL is copied while the connections are still open, since closing the last one can
    // checkpoint it into the store and remove it.
    stdfs::copy_file(local + copilot_db + "-wal", local + "/.copilot/kept-wal");
  }
  // After both stores are closed, the mirror's WAL name becomes a link to the kept copy.
  stdfs::create_symlink(local + "/.copilot/kept-wal", mirror + copilot_db + "-wal");

  std::vector<AdapterPtr> defaults;
  defaults.push_back(std::make_unique<ClaudeAdapter>(local + "/.claude/projects"));
  defaults.push_back(std::make_unique<CopilotAdapter>(local + copilot_db));
  defaults.push_back(std::make_unique<AntigravityAdapter>(local + antigravity_db));
  defaults.push_back(std::make_unique<HermesAdapter>(std::vector<std::string>{local + "/.hermes/state.db"}));
  const auto remote = create_remote_adapters(defaults, mirror, {std::nullopt, dir / "idx/lirn.db", "dev-box"});
  ASSERT_EQ(remote.size(), 4u);

  std::vector<std::string> listed;
  for (const auto& adapter : remote) {
    for (const auto& ref : adapter->list_session_files()) listed.push_back(ref.native_id);
  }
  // Only the host's own session is listed: no linked folder, linked file or linked store adds one.
  EXPECT_THAT(listed, ElementsAre("own"));
  const std::string through_link = mirror + "/.claude/projects/abs/secret.jsonl";
  // A path through a directory link and a linked file are both refused by lookup.
  EXPECT_EQ(remote[0]->file_ref(through_link), std::nullopt);
  EXPECT_EQ(remote[0]->file_ref(mirror + "/.claude/projects/-srv/file.jsonl"), std::nullopt);
  // Parsing through a link fails instead of reading the local file.
  EXPECT_THROW(remote[0]->parse_transcript(SessionFileRef{"secret", through_link, 1, 1, AgentId::ClaudeCode}), Error);
  {
    // Within a confinement scope of the mirror, opening either linked store read-only fails.
    const ConfinedReads scope(mirror);
    EXPECT_FALSE(open_store_ro(mirror + antigravity_db, "test"));
    EXPECT_FALSE(open_store_ro(mirror + "/.hermes/state.db", "test"));
  }

  // Read as a local store, outside any mirror, links are followed as ever.
  EXPECT_EQ(ClaudeAdapter(mirror + "/.claude/projects").list_session_files().size(), 3u);
  EXPECT_TRUE(open_store_ro(mirror + antigravity_db, "test"));
}

// A fixed index id, used both in the mirror marks the tests write and in the owner they pass.
constexpr std::string_view kIndexId = "0123456789abcdef0123456789abcdef";

// What a host's mirror is refused for, at each level, before the first sync and after a
// good one: no file, listing or parse reaches through it, the listing reports the whole
// mirror unreadable with the reason (so what was indexed from it is kept), a parse fails
// with it, and the user's files are read for nothing.
TEST(RemoteAdapter, ARefusedMirrorIsReadForNothing) {
  namespace stdfs = std::filesystem;
  // The reason ending given when a level of the mirror's path is a link.
  const std::string link = " is a symbolic link, which Lirn never follows to a mirror";
  struct Case {
    std::string name;
    bool synced;         // a good, marked mirror was there first
    std::string linked;  // the level that becomes a link to the user's folder, "" for none
    std::function<void(const std::string& mirror)> plant;
    std::string why;  // "{idx}" for the index folder
  };
  // The first four cases replace one level by a link, before or after a good sync; the last two
  // plant files in a real folder that is not this index's mirror.
  const Case cases[] = {
      {"remotes a link, before the first sync", false, "remotes", nullptr, "{idx}/remotes" + link},
      {"the mirror a link, before the first sync", false, "remotes/dev-box", nullptr, "{idx}/remotes/dev-box" + link},
      {"remotes a link, after a good sync", true, "remotes", nullptr, "{idx}/remotes" + link},
      {"the mirror a link, after a good sync", true, "remotes/dev-box", nullptr, "{idx}/remotes/dev-box" + link},
      {"an unmarked folder of the user's", false, "",
       [](const std::string& mirror) {
         fs::write_file(mirror + "/.claude/projects/-v/user1.jsonl", claude_line("user", "2025-03-01T10:00:00Z", "x"));
         fs::write_file(mirror + "/Documents/letter.txt", "mine");
       },
       "it holds Documents, which no mirror holds, so it is not taken for one"},
      {"another index's mirror, marked by the version before marks named the file", false, "",
       [](const std::string& mirror) {
         fs::write_file(mirror + "/.claude/projects/-v/user1.jsonl", claude_line("user", "2025-03-01T10:00:00Z", "x"));
         fs::write_file(mirror + "/.lirn-mirror", "index: fedcba9876543210fedcba9876543210\nhost: dev-box\n");
       },
       "its mark names another index (fedcba9876543210fedcba9876543210), whose mirror it is; if no index in {idx} "
       "uses it any more, delete {idx}/remotes/dev-box/.lirn-mirror and sync again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir dir;
    // The canonical path leaves no link inside idx itself, so the expected reasons, which embed
    // idx, match what the check reports.
    const std::string idx = stdfs::canonical(dir.path()).string() + "/idx";
    const std::string mirror = idx + "/remotes/dev-box";
    // The user's folder holds the files a refused mirror would otherwise expose.
    const std::string user = dir / "user";
    fs::write_file(user + "/dev-box/.claude/projects/-v/user1.jsonl",
                   claude_line("user", "2025-03-01T10:00:00Z", "the user's own notes"));
    fs::write_file(user + "/dev-box/Documents/letter.txt", "mine");
    stdfs::create_directories(idx + "/remotes");
    if (c.synced) {
      fs::write_file(mirror + "/.claude/projects/-srv/own.jsonl", claude_line("user", "2025-03-01T10:00:00Z", "own"));
      // The mark written here names this index, its file name and the host, which makes the mirror
      // good.
      fs::write_file(mirror + "/.lirn-mirror", mirror_mark_text(kIndexId, "lirn.db", "dev-box"));
    }
    std::vector<AdapterPtr> defaults;
    defaults.push_back(std::make_unique<ClaudeAdapter>(dir / "home/.claude/projects"));
    const auto remote = create_remote_adapters(defaults, mirror, {std::string(kIndexId), idx + "/lirn.db", "dev-box"});
    ASSERT_EQ(remote.size(), 1u);
    if (c.synced) {
      // A good mirror is first read normally, so the later refusal comes only from the change made
      // below.
      EXPECT_EQ(remote[0]->list_session_files().size(), 1u) << "the good mirror is read";
    }

    if (!c.linked.empty()) {
      const std::string at = fs::join(idx, c.linked);
      // The real level is moved aside so the link can take its name.
      if (stdfs::exists(at)) stdfs::rename(at, at + "-was");
      // A link at "remotes" makes the mirror path resolve to the user's dev-box folder; a link at
      // the mirror points there directly.
      stdfs::create_directory_symlink(c.linked == "remotes" ? user : user + "/dev-box", at);
    }
    if (c.plant) c.plant(mirror);
    std::string why = c.why;
    // Replaces each five-character "{idx}" with the index folder.
    for (size_t at = why.find("{idx}"); at != std::string::npos; at = why.find("{idx}")) why.replace(at, 5, idx);

    ListingReport report;
    EXPECT_TRUE(remote[0]->list_session_files(report).empty());
    // The whole mirror is reported unreadable once, under its own path, not file by file.
    ASSERT_EQ(report.unreadable().size(), 1u);
    EXPECT_EQ(report.unreadable()[0].path, mirror);
    EXPECT_EQ(report.unreadable()[0].error, why);
    const std::string user_file = mirror + "/.claude/projects/-v/user1.jsonl";
    EXPECT_EQ(remote[0]->file_ref(user_file), std::nullopt);
    try {
      remote[0]->parse_transcript(SessionFileRef{"user1", user_file, 1, 1, AgentId::ClaudeCode});
      ADD_FAILURE() << "parsed through a refused mirror";
    } catch (const Error& e) {
      // The full error joins "the mirror ... is not read: " with the same reason the listing
      // reports.
      EXPECT_EQ(e.full(), "the mirror " + mirror + " is not read: " + why);
    }
    // Detection also answers no for a refused mirror.
    EXPECT_FALSE(remote[0]->detect());
  }
}

// The check runs when a call begins; a link put in place of "remotes" or the mirror while
// the inner adapter reads leads nowhere, even to the very folder that was the mirror.
TEST(RemoteAdapter, ALinkSwappedInDuringACallLeadsNowhere) {
  namespace stdfs = std::filesystem;
  // Swaps the given level for a link to where it was moved, then reads its session.
  class SwappingAdapter final : public AgentAdapter {
   public:
    // Its listing runs the swap first, so the change happens after the wrapper has checked the
    // mirror and while the call runs.
    SwappingAdapter(std::string root, std::function<void()> swap) : root_(std::move(root)), swap_(std::move(swap)) {}
    AgentId agent() const override { return AgentId::ClaudeCode; }
    std::vector<SessionFileRef> list_session_files(ListingReport&) const override {
      if (swap_) swap_();
      try {
        // Reading through a link swapped in during the call fails, and the catch turns that
        // failure into an empty listing.
        open_agent_file(root_ + "/-srv/own.jsonl");
      } catch (const Error&) {
        return {};
      }
      return {SessionFileRef{"own", root_ + "/-srv/own.jsonl", 1, 1, AgentId::ClaudeCode}};
    }
    ParsedSession parse_session(const SessionFileRef&) const override { throw Error("unused"); }
    ParsedTranscript parse_transcript(const SessionFileRef&) const override { throw Error("unused"); }
    std::vector<std::string> data_roots() const override { return {root_}; }
    AdapterPtr with_custom_root(const std::string& root) const override {
      // A re-rooted copy keeps the same swap.
      return std::make_unique<SwappingAdapter>(root, swap_);
    }

   private:
    std::string root_;
    std::function<void()> swap_;
  };
  // The empty level is the baseline with no swap, where the session is read.
  for (const std::string level : {"", "remotes", "remotes/dev-box"}) {
    SCOPED_TRACE(level.empty() ? "no swap" : level);
    fs::TempDir dir;
    const std::string idx = stdfs::canonical(dir.path()).string() + "/idx";
    const std::string mirror = idx + "/remotes/dev-box";
    fs::write_file(mirror + "/.claude/projects/-srv/own.jsonl", "{}");
    fs::write_file(mirror + "/.lirn-mirror", mirror_mark_text(kIndexId, "lirn.db", "dev-box"));
    const auto swap = [&] {
      if (level.empty()) return;
      const std::string at = fs::join(idx, level);
      stdfs::rename(at, at + "-moved");
      // The link leads to the very folder that was moved, with the same content.
      stdfs::create_directory_symlink(at + "-moved", at);
    };
    RemoteAdapter remote(std::make_unique<SwappingAdapter>(mirror + "/.claude/projects", swap), mirror,
                         {std::string(kIndexId), idx + "/lirn.db", "dev-box"});
    // One session without a swap, none when either level was swapped during the call.
    EXPECT_EQ(remote.list_session_files().size(), level.empty() ? 1u : 0u);
  }
}

TEST(RemoteAdapter, RosterAddsEnabledValidHostsOnly) {
  fs::TempDir dir;
  ::setenv("LIRN_HOME", (dir / "home").c_str(), 1);
  const std::string db = dir / "idx/lirn.db";
  auto store = Store::open(db);
  store->add_remote_host("dev-box");
  store->add_remote_host("off-box");
  // "dev-box" stays enabled; "off-box" is disabled and must add no adapters.
  store->set_remote_host_enabled("off-box", false);
  {
    // Rows another program wrote: names that must never become paths.
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadWrite);
    // Rows inserted straight into the table skip add_remote_host, so invalid names reach the
    // roster, which must ignore them.
    conn.exec(
        "INSERT INTO remote_hosts(name, enabled, added_at) VALUES ('../escape', 1, 5), ('-oProxyCommand=x', 1, 6),"
        " ('a/b', 1, 7);");
  }
  const auto roster = create_adapter_roster_for(*store);
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  for (const auto& a : roster.adapters) seen.emplace_back(a->host(), a->data_roots());
  const size_t local = create_adapters().size();
  // The local set once, plus one wrapper per local adapter for "dev-box" alone; the disabled host
  // and the invalid rows add none.
  ASSERT_EQ(roster.adapters.size(), 2 * local);
  for (size_t i = 0; i < local; ++i) EXPECT_EQ(seen[i].first, "");
  for (size_t i = local; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, "dev-box");
    EXPECT_FALSE(seen[i].second.empty());
    // Every root of a remote wrapper lies inside the host's mirror.
    for (const auto& root : seen[i].second) EXPECT_TRUE(root.starts_with(dir / "idx/remotes/dev-box/")) << root;
  }
  // Every agent has its wrapper, OpenClaw's rooted at the mirror's agents folder.
  EXPECT_EQ(roster.adapters.back()->agent(), AgentId::Openclaw);
  // The last wrapper, for the last table row, is rooted at the mirror's agents folder.
  EXPECT_EQ(roster.adapters.back()->data_roots(), std::vector<std::string>{dir / "idx/remotes/dev-box/.openclaw/agents"});
  // Remote adapters report no local data locations.
  for (const auto& loc : roster.locations) EXPECT_FALSE(loc.path.starts_with(dir / "idx")) << loc.path;
}

}  // namespace
}  // namespace lirn
