/*
 * Exercises ClaudeAdapter on fixture trees placed under a test agent home. The tests cover
 * listing, path refusal, index and display parses, subagent listing and loading, side files that
 * are FIFOs or endless, and roots and re-rooting. The fixture class installs the
 * "claude-code/projects" tree with one fixed mtime before each test. The standalone tests build
 * their own AgentHome and default-constructed adapters, which read the home from the environment
 * that the fixture sets up. The agreement test checks that the pruned index reader and the full
 * display reader give identical metadata and units.
 */
#include "lirn/adapters/claude/claude.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "lirn/adapters/content.hpp"
#include "lirn/util/error.hpp"
#include "tests/support/adapter_fixture.hpp"

namespace lirn {
namespace {

// A fixed mtime in milliseconds, so listed refs and the mtime fallback times of metadata-only
// sessions compare exactly.
constexpr int64_t kMtime = 1741000000000;
// The project folder of the fixture tree; in_project builds absolute paths inside it.
constexpr const char* kProject = ".claude/projects/-home-dev-app";

class ClaudeAdapterTest : public testing::AdapterFixture<ClaudeAdapter> {
 protected:
  void SetUp() override { home_.add_tree("claude-code/projects", ".claude/projects", kMtime); }

  std::string in_project(std::string_view rel) const { return home_ / (std::string(kProject) + "/" + std::string(rel)); }
};

TEST_F(ClaudeAdapterTest, ListsOneLevelOfSessionFiles) {
  // Of the files made here, only ".dot" and "twice" are listed. The empty file, the .txt file, the
  // file loose in the root, the directory named ".jsonl" and the dangling symlink are all left
  // out.
  home_.write(std::string(kProject) + "/.dot.jsonl", "{}\n", kMtime);
  home_.write(std::string(kProject) + "/empty.jsonl", "", kMtime);
  home_.write(std::string(kProject) + "/twice.jsonl.jsonl", "{}\n", kMtime);
  home_.write(std::string(kProject) + "/notes.txt", "x", kMtime);
  home_.write(".claude/projects/loose.jsonl", "{}\n", kMtime);
  ASSERT_EQ(::mkdir((in_project("dir.jsonl")).c_str(), 0755), 0);
  ASSERT_EQ(::symlink((in_project("meta-only.jsonl")).c_str(), (in_project("link.jsonl")).c_str()), 0);

  const auto refs = testing::by_id(adapter_.list_session_files());
  const auto ids = testing::ids_of(refs);
  // The other three ids come from the fixture tree; by_id sorts the refs, so refs[1] is the login
  // session.
  EXPECT_EQ(ids, (std::vector<std::string>{".dot", "5f0c2a1e-login", "bad-line", "meta-only", "twice"}));
  const auto& login = refs[1];
  EXPECT_EQ(login.path, in_project("5f0c2a1e-login.jsonl"));
  EXPECT_EQ(login.mtime_ms, kMtime);
  EXPECT_EQ(login.agent, AgentId::ClaudeCode);
  EXPECT_GT(login.size, 0);

  // A dot name is listed but refused when asked for by path.
  EXPECT_FALSE(adapter_.file_ref(refs[0].path));
  // A listed ref round-trips through file_ref unchanged.
  EXPECT_EQ(adapter_.file_ref(login.path), login);
}

TEST_F(ClaudeAdapterTest, FileRefRefusesSubagentAndMemoryPaths) {
  // Refused even though no such file is written, since the path alone decides.
  EXPECT_FALSE(adapter_.file_ref(in_project("5f0c2a1e-login/subagents/agent-a1b2.jsonl")));
  // The memory file exists and holds valid JSON, yet it is still refused by path.
  home_.write(std::string(kProject) + "/memory/m.jsonl", "{}\n", kMtime);
  EXPECT_FALSE(adapter_.file_ref(in_project("memory/m.jsonl")));
}

TEST_F(ClaudeAdapterTest, ParsesASessionForIndexing) {
  const auto parsed = adapter_.parse_session(ref_of("5f0c2a1e-login"));
  const auto& m = parsed.meta;
  EXPECT_EQ(m.key, "claude-code:5f0c2a1e-login");
  EXPECT_EQ(m.native_id, "5f0c2a1e-login");
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.title, "Login fix");
  EXPECT_EQ(m.project_path, "/home/dev/app");
  EXPECT_EQ(m.project_name, "app");
  EXPECT_EQ(m.git_branch, "feature/login");  // from a subagent line of the file
  EXPECT_EQ(m.model, "claude-sonnet-4");
  EXPECT_EQ(m.created_at, 1740823200000);
  EXPECT_EQ(m.updated_at, 1740823500000);
  EXPECT_EQ(m.message_count, 4);
  // Usage counts once per message id, as the largest figure seen for it, and the figures of the
  // ids are added.
  EXPECT_EQ(m.tokens_used, 115 + 27);
  EXPECT_EQ(m.source, std::nullopt);
  EXPECT_EQ(m.file_path, in_project("5f0c2a1e-login.jsonl"));
  EXPECT_EQ(parsed.unknown_lines, 0u);

  ASSERT_EQ(parsed.units.size(), 4u);
  EXPECT_EQ(parsed.units[0].seq, 1);
  // A unit joins the message text with a line per tool call, as in "Read src/auth.ts".
  EXPECT_EQ(parsed.units[1].text, "Let me read it.\nRead src/auth.ts");
  EXPECT_EQ(parsed.units[2].text, "I will ask a subagent to check the tests.\nTask Check tests");
  EXPECT_EQ(parsed.units[3].text, "No response requested.");
}

// Indexing reads through a reader that leaves out what it never uses; every fixture
// must still give the units and metadata the whole records give.
TEST_F(ClaudeAdapterTest, IndexingAndDisplayAgree) {
  // Adds the branched tree to the same projects root, so the loop also covers a session with an
  // abandoned branch.
  home_.add_tree("claude-code/branched", ".claude/projects", kMtime);
  const auto refs = adapter_.list_session_files();
  ASSERT_GE(refs.size(), 4u);
  for (const auto& ref : refs) {
    const auto session = adapter_.parse_session(ref);
    const auto transcript = adapter_.parse_transcript(ref);
    EXPECT_EQ(session.meta, transcript.meta) << ref.path;
    EXPECT_EQ(session.units, units_from_messages(transcript.messages)) << ref.path;
    EXPECT_EQ(session.unknown_lines, transcript.unknown_lines) << ref.path;
  }
}

TEST_F(ClaudeAdapterTest, ParsesATranscriptWithItsSubagents) {
  const auto t = adapter_.parse_transcript(ref_of("5f0c2a1e-login"));
  // Seven display messages against four index units: meta and compaction messages appear here but
  // not among the units.
  ASSERT_EQ(t.messages.size(), 7u);
  const MessageKind kinds[] = {MessageKind::Meta, MessageKind::Text, MessageKind::Text, MessageKind::Text,
                               MessageKind::CompactSummary, MessageKind::CompactSummary, MessageKind::Text};
  for (size_t i = 0; i < t.messages.size(); ++i) {
    // Sequence numbers are renumbered from 0 after the abandoned-branch messages are removed, so
    // they stay consecutive.
    EXPECT_EQ(t.messages[i].seq, static_cast<int64_t>(i));
    EXPECT_EQ(t.messages[i].kind, kinds[i]) << i;
  }
  const auto& read = t.messages[2];
  EXPECT_EQ(read.thinking, "The login code is in src/auth.ts.");
  ASSERT_EQ(read.tool_calls.size(), 1u);
  EXPECT_EQ(read.tool_calls[0].output, "export function login() {}");
  // The Read call has no subagent. The Task call below is linked because the meta file of
  // agent-a1b2 names its tool use id.
  EXPECT_EQ(read.tool_calls[0].sidechain_id, std::nullopt);
  const auto& task = t.messages[3].tool_calls.at(0);
  EXPECT_EQ(task.output, "Subagent failed");
  EXPECT_TRUE(task.is_error);
  EXPECT_EQ(task.sidechain_id, "agent-a1b2");
  // No model is recorded for this reply; the parser ignores the "<synthetic>" model name.
  EXPECT_EQ(t.messages[6].model, std::nullopt);

  ASSERT_EQ(t.sidechains.size(), 1u);
  EXPECT_EQ(t.sidechains[0], (SidechainInfo{"agent-a1b2", "general-purpose", "Check tests", "toolu_02"}));
}

TEST_F(ClaudeAdapterTest, SubagentMetaProblemsLeaveFieldsAbsent) {
  const std::string subagents = std::string(kProject) + "/5f0c2a1e-login/subagents";
  // A malformed meta file leaves every field of agent-a1b2 absent. For agent-c3 only the
  // non-string agentType is dropped, while its description is kept.
  home_.write(subagents + "/agent-a1b2.meta.json", "{not json", kMtime);
  home_.write(subagents + "/agent-c3.jsonl", "{}\n", kMtime);
  home_.write(subagents + "/agent-c3.meta.json", "{\"agentType\":7,\"description\":\"d\"}", kMtime);
  auto subs = adapter_.parse_transcript(ref_of("5f0c2a1e-login")).sidechains;
  // Sorted because directory order is not fixed.
  std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], (SidechainInfo{"agent-a1b2", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(subs[1], (SidechainInfo{"agent-c3", std::nullopt, "d", std::nullopt}));
}

TEST_F(ClaudeAdapterTest, LoadsASubagentTranscript) {
  const auto ref = ref_of("5f0c2a1e-login");
  const auto messages = adapter_.load_sidechain(ref, "agent-a1b2");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "Run the login tests");
  EXPECT_EQ(messages[1].text, "Two tests fail.");
  EXPECT_EQ(messages[1].model, "claude-haiku-4");

  home_.write("outside.jsonl", "{\"type\":\"user\",\"message\":{\"content\":\"secret\"}}\n", kMtime);
  // A missing file, an empty id, dot names, a traversal out of the store, an id containing a
  // slash, and a backslash must each yield nothing, even though outside.jsonl exists.
  for (const char* id : {"missing", "", ".", "..", "../../../../outside", "agent-a1b2/../agent-a1b2", "a\\b"}) {
    EXPECT_TRUE(adapter_.load_sidechain(ref, id).empty()) << id;
  }
  // The length 12 keeps the NUL and the trailing "x", so the id must not be cut at the NUL to
  // "agent-a1b2" and match that file.
  EXPECT_TRUE(adapter_.load_sidechain(ref, std::string("agent-a1b2\0x", 12)).empty());
}

TEST_F(ClaudeAdapterTest, MetadataOnlyFile) {
  const auto ref = ref_of("meta-only");
  const auto parsed = adapter_.parse_session(ref);
  EXPECT_TRUE(parsed.units.empty());
  EXPECT_EQ(parsed.unknown_lines, 0u);
  EXPECT_EQ(parsed.meta.title, "Only a title");
  // No record carries a timestamp, so both times fall back to the file's mtime.
  EXPECT_EQ(parsed.meta.created_at, kMtime);
  EXPECT_EQ(parsed.meta.updated_at, kMtime);
  EXPECT_EQ(parsed.meta.message_count, 0);
  EXPECT_EQ(parsed.meta.tokens_used, std::nullopt);
  // Without any cwd the project name falls back to "Unknown project".
  EXPECT_EQ(parsed.meta.project_name, "Unknown project");
}

TEST_F(ClaudeAdapterTest, BadLinesAreCountedNotFatal) {
  const auto t = adapter_.parse_transcript(ref_of("bad-line"));
  // Three lines cannot be read, yet the other three messages survive, including the final line
  // that has no line feed.
  EXPECT_EQ(t.unknown_lines, 3u);
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].text, "first question");
  EXPECT_EQ(t.messages[1].text, "caf\uFFFD");  // a byte that is not UTF-8 costs only itself
  EXPECT_EQ(t.messages[2].text, "last line without a line feed");
  EXPECT_EQ(t.meta.title, "first question");
  EXPECT_EQ(t.meta.project_name, "other");
}

TEST_F(ClaudeAdapterTest, UnreadableFileFails) {
  auto ref = ref_of("meta-only");
  // The path now names a missing file; both parses throw Error instead of returning an empty
  // session.
  ref.path += ".gone";
  EXPECT_THROW(adapter_.parse_session(ref), Error);
  EXPECT_THROW(adapter_.parse_transcript(ref), Error);
}

TEST_F(ClaudeAdapterTest, SessionPathsIncludeTheSessionFolder) {
  const auto meta = adapter_.parse_session(ref_of("5f0c2a1e-login")).meta;
  EXPECT_EQ(adapter_.session_paths(meta),
            (std::vector<std::string>{meta.file_path, in_project("5f0c2a1e-login")}));
  const auto other = adapter_.parse_session(ref_of("meta-only")).meta;
  EXPECT_EQ(adapter_.session_paths(other), (std::vector<std::string>{other.file_path}));
}

TEST_F(ClaudeAdapterTest, RootsAndReRooting) {
  EXPECT_EQ(adapter_.data_roots(), (std::vector<std::string>{home_ / ".claude/projects"}));
  EXPECT_TRUE(adapter_.detect());
  // ".claude" has a "projects" child, so re-rooting picks that child. "elsewhere" has none and is
  // taken as given, and it does not exist, so detect is false.
  const auto custom = adapter_.with_custom_root(home_ / ".claude");
  EXPECT_EQ(custom->data_roots(), (std::vector<std::string>{home_ / ".claude/projects"}));
  const auto direct = adapter_.with_custom_root(home_ / "elsewhere");
  EXPECT_EQ(direct->data_roots(), (std::vector<std::string>{home_ / "elsewhere"}));
  EXPECT_FALSE(direct->detect());
  EXPECT_EQ(direct->agent(), AgentId::ClaudeCode);
  // The original adapter keeps its root after re-rooting.
  EXPECT_EQ(adapter_.data_roots(), (std::vector<std::string>{home_ / ".claude/projects"}));
}

// A session whose first prompt was edited, then compacted: Claude Code left the
// abandoned branch in the file and appended two earlier rows again after the summary.
TEST(ClaudeBranchedSession, ShowsOnlyTheMainThreadOnce) {
  testing::AgentHome home;
  home.add_tree("claude-code/branched", ".claude/projects", kMtime);
  const ClaudeAdapter adapter;
  const auto refs = adapter.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  const auto t = adapter.parse_transcript(refs[0]);
  // The abandoned first wording and the rows appended again after the summary must not appear. The
  // compaction adds two CompactSummary messages: the notice and the summary prompt.
  const std::vector<std::pair<MessageKind, std::string>> want = {
      {MessageKind::Text, "Fix the login bug in auth.ts"},
      {MessageKind::Text, "Reading it."},
      {MessageKind::Text, "The check is inverted."},
      {MessageKind::CompactSummary, "\u2500\u2500 Context compacted \u2500\u2500"},
      {MessageKind::CompactSummary, "This session is being continued from a previous conversation."},
      {MessageKind::Text, "Now add a test"},
      {MessageKind::Text, "Added test/login.test.ts."},
  };
  ASSERT_EQ(t.messages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::make_pair(t.messages[i].kind, t.messages[i].text), want[i]) << i;
    EXPECT_EQ(t.messages[i].seq, static_cast<int64_t>(i));
  }
  // The output is the one written on the kept branch, not a result from the abandoned branch.
  EXPECT_EQ(t.messages[1].tool_calls.at(0).output, "export function login() { return !ok; }");
  EXPECT_EQ(t.meta.title, "Fix the login bug in auth.ts");  // not the abandoned first wording
  EXPECT_EQ(t.meta.message_count, 5);
  EXPECT_EQ(t.unknown_lines, 0u);  // hook progress is bookkeeping

  const auto s = adapter.parse_session(refs[0]);
  EXPECT_EQ(s.meta, t.meta);
  EXPECT_EQ(s.units, units_from_messages(t.messages));
  EXPECT_EQ(s.unknown_lines, 0u);
}

TEST(ClaudeStore, ReportsFoldersThatExistButCannotBeRead) {
  testing::AgentHome home;
  const ClaudeAdapter missing;
  ListingReport nothing;
  // A root that does not exist is not an error: it gives no files and no unreadable report.
  EXPECT_TRUE(missing.list_session_files(nothing).empty());
  EXPECT_TRUE(nothing.unreadable().empty());

  home.write(".claude/projects/-home-dev-app/s1.jsonl", "{}\n", kMtime);
  // A self-referencing link inside the root is reported as unreadable, while the real project
  // beside it is still listed.
  ASSERT_EQ(::symlink("loop", (home / ".claude/projects/loop").c_str()), 0);
  ListingReport below;
  EXPECT_EQ(ClaudeAdapter().list_session_files(below).size(), 1u);
  ASSERT_EQ(below.unreadable().size(), 1u);
  EXPECT_EQ(below.unreadable()[0].path, home / ".claude/projects/loop");

  // When the root itself loops, the root path is the single unreadable entry.
  ASSERT_EQ(::symlink("root-loop", (home / "root-loop").c_str()), 0);
  ListingReport root;
  EXPECT_TRUE(ClaudeAdapter(home / "root-loop").list_session_files(root).empty());
  ASSERT_EQ(root.unreadable().size(), 1u);
  EXPECT_EQ(root.unreadable()[0].path, home / "root-loop");
}

TEST(ClaudeStore, AFileNameThatIsNotUtf8KeepsItsBytes) {
  testing::AgentHome home;
  // 0xff is not valid UTF-8. The path keeps the raw byte while native_id shows U+FFFD, and
  // file_ref on the raw path gives back the same ref.
  const std::string raw = ".claude/projects/-home-dev-app/caf\xff.jsonl";
  home.write(raw, "{\"type\":\"user\",\"message\":{\"content\":\"hello\"}}\n", kMtime);
  const ClaudeAdapter adapter;
  const auto refs = adapter.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].path, home / raw);
  EXPECT_EQ(refs[0].native_id, "caf\ufffd");
  EXPECT_EQ(adapter.parse_session(refs[0]).meta.title, "hello");
  EXPECT_EQ(adapter.file_ref(home / raw), refs[0]);
}

TEST(ClaudeStore, SubagentMetaFilesAreSideFiles) {
  testing::AgentHome home;
  home.add_tree("claude-code/projects", ".claude/projects", kMtime);
  const std::string subagents = home / (std::string(kProject) + "/5f0c2a1e-login/subagents");
  const ClaudeAdapter adapter;
  SessionFileRef login;
  for (const auto& ref : adapter.list_session_files()) {
    if (ref.native_id == "5f0c2a1e-login") login = ref;
  }
  // A FIFO would block a plain read and /dev/zero never ends; the side-file reader must give up on
  // both and leave the fields absent.
  for (const auto& make : std::vector<std::function<int(const std::string&)>>{
           [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); },
           [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }}) {
    ::unlink((subagents + "/agent-a1b2.meta.json").c_str());
    ASSERT_EQ(make(subagents + "/agent-a1b2.meta.json"), 0);
    const auto subs = adapter.parse_transcript(login).sidechains;  // must not block or grow
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0], (SidechainInfo{"agent-a1b2", std::nullopt, std::nullopt, std::nullopt}));
  }
}

TEST(ClaudeStore, ARelativeRootIsTakenFromTheCurrentFolder) {
  // A relative root is made absolute against the current folder, both at construction and when
  // re-rooting.
  const ClaudeAdapter adapter("some/projects");
  EXPECT_EQ(adapter.root(), fs::stdfs::current_path().string() + "/some/projects");
  EXPECT_EQ(adapter.with_custom_root("elsewhere")->data_roots(),
            (std::vector<std::string>{fs::stdfs::current_path().string() + "/elsewhere"}));
}

TEST(ClaudeAdapterRoot, FollowsTheAgentHome) {
  ::setenv("LIRN_HOME", "/srv/agents", 1);
  EXPECT_EQ(ClaudeAdapter().data_roots(), (std::vector<std::string>{"/srv/agents/.claude/projects"}));
  ::unsetenv("LIRN_HOME");
  ::unsetenv("HOME");
  // Without any home the account database answers; only with neither is it relative.
  const auto roots = ClaudeAdapter().data_roots();
  // Only the suffix is checked, because the home given by the account database differs between
  // machines.
  EXPECT_TRUE(roots[0].ends_with(".claude/projects"));
}

}  // namespace
}  // namespace lirn
