/*
 * Tests KimiAdapter on a home built from the "kimi" fixture tree, with every file stamped kMtime.
 * The tests cover which wire logs are listed or accepted, parsing of both wire shapes, the index
 * cache keyed on modification time, custom roots, and special files. They also cover folders that
 * cannot be read, names that are not UTF-8, and wire logs that vanish. Most tests use the
 * fixture's adapter_ and ref_of. The special file test builds its own home for each kind.
 */
#include "lirn/adapters/kimi/kimi.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "lirn/adapters/content.hpp"
#include "lirn/util/error.hpp"
#include "tests/support/adapter_fixture.hpp"
#include "tests/support/store_faults.hpp"

namespace lirn {
namespace {

// Sessions without times of their own are expected to be dated with this value.
constexpr int64_t kMtime = 1741000000000;
constexpr const char* kLogin = ".kimi-code/sessions/3f2a9c/session_20250301_login";
constexpr const char* kIndex = ".kimi-code/session_index.jsonl";

class KimiAdapterTest : public testing::AdapterFixture<KimiAdapter> {
 protected:
  void SetUp() override { home_.add_tree("kimi", ".kimi-code", kMtime); }
};

// Only wire logs exactly two folders below "sessions" count. Loose files, too shallow or too deep
// folders, and the empty session_empty log are not listed. A linked group folder is followed.
// by_id sorts, so refs[0] is the login session.
TEST_F(KimiAdapterTest, ListsMainWireLogsOfSessionFolders) {
  home_.write(".kimi-code/sessions/loose-file", "x", kMtime);
  home_.write(".kimi-code/sessions/77b0/session_empty/agents/main/wire.jsonl", "", kMtime);
  home_.write(".kimi-code/sessions/session_too_shallow/agents/main/wire.jsonl", "{}\n", kMtime);
  home_.write(".kimi-code/sessions/a/b/session_too_deep/agents/main/wire.jsonl", "{}\n", kMtime);
  // A linked group folder is followed.
  home_.write("elsewhere/session_linked/agents/main/wire.jsonl", "{}\n", kMtime);
  ASSERT_EQ(::symlink((home_ / "elsewhere").c_str(), (home_ / ".kimi-code/sessions/linked").c_str()), 0);

  const auto refs = testing::by_id(adapter_.list_session_files());
  const auto ids = testing::ids_of(refs);
  EXPECT_EQ(ids, (std::vector<std::string>{"session_20250301_login", "session_linked", "session_new"}));
  EXPECT_EQ(refs[0].path, home_ / (std::string(kLogin) + "/agents/main/wire.jsonl"));
  EXPECT_EQ(refs[0].mtime_ms, kMtime);
  EXPECT_EQ(refs[0].agent, AgentId::Kimi);
  EXPECT_GT(refs[0].size, 0);
  EXPECT_EQ(adapter_.data_roots(), std::vector<std::string>{home_ / ".kimi-code/sessions"});
}

TEST_F(KimiAdapterTest, MissingSessionsFolderListsNothing) {
  EXPECT_TRUE(KimiAdapter(home_ / "nowhere", home_ / "nowhere.jsonl").list_session_files().empty());
}

// Each rejection is checked on its own: a sub-agent log, a folder not named session_*, hidden and
// backup names, a session that does not exist, and a suffix after wire.jsonl.
TEST_F(KimiAdapterTest, FileRefAcceptsOnlyMainWireLogsOfSessionFolders) {
  home_.write(".kimi-code/sessions/g/session_z/agents/main/.wire.jsonl", "{}\n", kMtime);
  home_.write(".kimi-code/sessions/g/session_z/agents/main/wire.jsonl.bak", "{}\n", kMtime);
  const std::string login_wire = home_ / (std::string(kLogin) + "/agents/main/wire.jsonl");
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {login_wire, true},
      {home_ / (std::string(kLogin) + "/agents/sub-1/wire.jsonl"), false},
      {home_ / ".kimi-code/sessions/3f2a9c/notes_x/agents/main/wire.jsonl", false},
      {home_ / ".kimi-code/sessions/g/session_z/agents/main/.wire.jsonl", false},
      {home_ / ".kimi-code/sessions/g/session_z/agents/main/wire.jsonl.bak", false},
      {home_ / ".kimi-code/sessions/g/session_gone/agents/main/wire.jsonl", false},
      {home_ / (std::string(kLogin) + "/agents/main/wire.jsonl#1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_.file_ref(c.path).has_value(), c.accepted) << c.path;
  EXPECT_EQ(adapter_.file_ref(login_wire)->native_id, "session_20250301_login");
}

// This session uses the first wire shape. Its records carry no times, so every unit's ts is none.
// Three of its lines are expected to be counted as unknown.
TEST_F(KimiAdapterTest, ParsesASessionForIndexing) {
  const auto parsed = adapter_.parse_session(ref_of("session_20250301_login"));
  const auto& m = parsed.meta;
  EXPECT_EQ(m.key, "kimi:session_20250301_login");
  EXPECT_EQ(m.native_id, "session_20250301_login");
  EXPECT_EQ(m.agent, AgentId::Kimi);
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.title, "Login redirect");
  EXPECT_EQ(m.project_path, "/home/dev/web") << "the later index row wins";
  EXPECT_EQ(m.project_name, "web");
  EXPECT_EQ(m.created_at, 1740823200123);
  EXPECT_EQ(m.updated_at, 1740825000000);
  EXPECT_EQ(m.message_count, 5);
  EXPECT_EQ(m.model, std::nullopt);
  EXPECT_EQ(m.tokens_used, std::nullopt);
  EXPECT_EQ(m.git_branch, std::nullopt);
  EXPECT_EQ(m.file_path, home_ / (std::string(kLogin) + "/agents/main/wire.jsonl"));
  EXPECT_EQ(parsed.unknown_lines, 3u);

  std::vector<std::string> texts;
  for (const auto& u : parsed.units) {
    texts.push_back(u.text);
    EXPECT_EQ(u.ts, std::nullopt);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Fix the login redirect", "Reading the router.",
                                             "The redirect drops the query.", "Also keep the hash", "Done."}));
}

// Times that are numbers rather than strings fall back to the file's time. The placeholder title
// is replaced by the first prompt. Three messages include a Meta one, but message_count is 2.
// parse_session must agree with parse_transcript.
TEST_F(KimiAdapterTest, PlaceholderTitleAndNumericTimesFallBack) {
  const auto ref = ref_of("session_new");
  const auto t = adapter_.parse_transcript(ref);
  EXPECT_EQ(t.meta.title, "Write a changelog");
  EXPECT_EQ(t.meta.created_at, kMtime);
  EXPECT_EQ(t.meta.updated_at, kMtime);
  EXPECT_EQ(t.meta.project_path, "") << "a row whose folder is not text maps nothing";
  EXPECT_EQ(t.meta.message_count, 2);
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].kind, MessageKind::Meta);
  EXPECT_TRUE(t.sidechains.empty());

  const auto s = adapter_.parse_session(ref);
  EXPECT_EQ(s.meta, t.meta);
  EXPECT_EQ(s.units, units_from_messages(t.messages));
}

// A rewrite that keeps the time keeps the stale map. Bumping the time rebuilds it. Removing the
// file leaves no working folder for any session.
TEST_F(KimiAdapterTest, IndexIsReadAgainOnlyWhenItsTimeChanges) {
  const std::string id = "session_20250301_login";
  EXPECT_EQ(adapter_.cwd_for(id), "/home/dev/web");
  EXPECT_EQ(adapter_.cwd_for("session_unknown"), "");

  // Same modification time: the cached map still answers.
  home_.write(kIndex, "{\"sessionId\":\"session_20250301_login\",\"workDir\":\"/moved\"}\n", kMtime);
  EXPECT_EQ(adapter_.cwd_for(id), "/home/dev/web");

  home_.set_mtime(kIndex, kMtime + 1000);
  EXPECT_EQ(adapter_.cwd_for(id), "/moved");

  ASSERT_EQ(::unlink((home_ / kIndex).c_str()), 0);
  EXPECT_EQ(adapter_.cwd_for(id), "");
  EXPECT_EQ(adapter_.parse_session(ref_of(id)).meta.project_path, "");
}

// The copy's cache starts empty, so it reads the rewritten index even though its time did not
// change.
TEST_F(KimiAdapterTest, ReRootedCopyStartsWithItsOwnCache) {
  EXPECT_EQ(adapter_.cwd_for("session_20250301_login"), "/home/dev/web");
  home_.write(kIndex, "{\"sessionId\":\"session_20250301_login\",\"workDir\":\"/moved\"}\n", kMtime);
  const auto copy = adapter_.with_custom_root(home_ / ".kimi-code");
  const auto parsed = copy->parse_session(*copy->file_ref(home_ / (std::string(kLogin) + "/agents/main/wire.jsonl")));
  EXPECT_EQ(parsed.meta.project_path, "/moved");
}

// A root holding "sessions" gets the index beside that folder. Any other root is itself the
// sessions folder, with the index in its parent. Relative roots are anchored at the current
// folder, a trailing slash is kept, and "/" is its own parent.
TEST_F(KimiAdapterTest, CustomRootFindsSessionsAndIndex) {
  const std::string cwd = std::filesystem::current_path().string();
  home_.write("flat/session_index.jsonl", "\n", kMtime);
  ASSERT_EQ(::mkdir((home_ / "flat/sessions-only").c_str(), 0755), 0);
  struct Case {
    std::string given;
    std::string sessions;
    std::string index;
  };
  const Case cases[] = {
      {home_ / ".kimi-code", home_ / ".kimi-code/sessions", home_ / kIndex},
      {home_ / "flat/sessions-only", home_ / "flat/sessions-only", home_ / "flat/session_index.jsonl"},
      {home_ / "flat/sessions-only/", home_ / "flat/sessions-only/", home_ / "flat/session_index.jsonl"},
      {"rel", cwd + "/rel", cwd + "/session_index.jsonl"},
      {"/", "/", "/session_index.jsonl"},
  };
  for (const auto& c : cases) {
    const auto custom = adapter_.with_custom_root(c.given);
    const auto* kimi = dynamic_cast<const KimiAdapter*>(custom.get());
    ASSERT_NE(kimi, nullptr);
    EXPECT_EQ(kimi->sessions_root(), c.sessions) << c.given;
    EXPECT_EQ(kimi->session_index(), c.index) << c.given;
    EXPECT_EQ(kimi->data_roots(), std::vector<std::string>{c.sessions});
  }
}

TEST_F(KimiAdapterTest, SessionPathsNameTheSessionFolder) {
  SessionMeta meta;
  meta.file_path = home_ / (std::string(kLogin) + "/agents/main/wire.jsonl");
  EXPECT_EQ(adapter_.session_paths(meta), std::vector<std::string>{home_ / kLogin});
  meta.file_path = "/x/notes/agents/main/wire.jsonl";
  EXPECT_EQ(adapter_.session_paths(meta), std::vector<std::string>{meta.file_path});
}

// A session as Kimi Code writes it now: times on every record, the working folder in
// "config.update", usage in "usage.record", and no row in the session index. Read as
// the first wire shape only, it was dated by its file, had no project, model or tokens,
// and counted three unknown lines.
TEST_F(KimiAdapterTest, ReadsCurrentWireLogs) {
  // The second fixture tree is laid over the first in the same home. The expected tokens and times
  // come from its usage and time fields.
  home_.add_tree("kimi-current", ".kimi-code", kMtime);
  const auto t = adapter_.parse_transcript(ref_of("session_20250310_upload"));
  EXPECT_EQ(t.meta.title, "Flaky upload test");
  EXPECT_EQ(t.meta.created_at, 1741600000000);
  EXPECT_EQ(t.meta.updated_at, 1741600090100);
  EXPECT_EQ(t.meta.project_path, "/home/dev/uploader");
  EXPECT_EQ(t.meta.project_name, "uploader");
  EXPECT_EQ(t.meta.model, "kimi-k2-0905");
  EXPECT_EQ(t.meta.tokens_used, 4540);
  EXPECT_EQ(t.unknown_lines, 0u);
  std::vector<std::optional<int64_t>> times;
  for (const auto& m : t.messages) times.push_back(m.timestamp);
  EXPECT_EQ(times, (std::vector<std::optional<int64_t>>{1741600001000, 1741600005000, 1741600060000, 1741600090000}));
  EXPECT_EQ(adapter_.parse_session(ref_of("session_20250310_upload")).meta, t.meta);
}

// Something other than a regular file where the wire log or a side file belongs: the
// parse fails at once, or the side file is named and passed over; nothing blocks.
TEST_F(KimiAdapterTest, PipesAndDevicesNeitherBlockNorCount) {
  // Each kind of special file gets a fresh home, so the files made special in one pass do not leak
  // into the next.
  for (const auto kind : testing::kSpecials) {
    testing::AgentHome home;
    home.add_tree("kimi", ".kimi-code", kMtime);
    const KimiAdapter adapter;
    const std::string login = home / kLogin;
    const auto ref = *adapter.file_ref(login + "/agents/main/wire.jsonl");

    testing::make_special(login + "/state.json", kind);
    testing::make_special(home / kIndex, kind);
    ListingReport report;
    // Both sessions are still listed, and only the index is reported while listing. The special
    // state.json shows up in the parse's unreadable list instead, and the title comes from the
    // prompt.
    EXPECT_EQ(adapter.list_session_files(report).size(), 2u) << testing::special_name(kind);
    ASSERT_EQ(report.unreadable().size(), 1u) << testing::special_name(kind);
    EXPECT_EQ(report.unreadable()[0].path, home / kIndex);
    EXPECT_EQ(report.unreadable()[0].error, "not a regular file");
    const auto parsed = adapter.parse_session(ref);
    EXPECT_EQ(parsed.meta.title, "Fix the login redirect") << "the state file is passed over";
    EXPECT_EQ(parsed.meta.project_path, "");
    EXPECT_EQ(parsed.unreadable, (std::vector<UnreadablePath>{{login + "/state.json", "not a regular file"}}));

    // Once the wire log itself is special, file_ref refuses it and parsing the old ref fails at
    // once with the same text.
    testing::make_special(ref.path, kind);
    EXPECT_FALSE(adapter.file_ref(ref.path)) << testing::special_name(kind);
    EXPECT_EQ(testing::error_of([&] { adapter.parse_session(ref); }), "not a regular file")
        << testing::special_name(kind);
  }
}

// A link loop stands for any folder that exists but cannot be read (it does for root too).
TEST_F(KimiAdapterTest, ListingReportsFoldersThatExistButCannotBeRead) {
  // A root that does not exist is not reported as unreadable.
  EXPECT_TRUE(testing::unreadable_paths(KimiAdapter(home_ / "nowhere", home_ / "nowhere.jsonl")).empty());

  const std::string group = home_ / ".kimi-code/sessions/loop";
  const std::string session = home_ / ".kimi-code/sessions/77b0/session_loop";
  // Both links point at themselves, so they exist but cannot be opened. The two real sessions are
  // still listed.
  ASSERT_EQ(::symlink("loop", group.c_str()), 0);
  ASSERT_EQ(::symlink("session_loop", session.c_str()), 0);
  EXPECT_EQ(adapter_.list_session_files().size(), 2u);
  EXPECT_EQ(testing::unreadable_paths(adapter_), (std::vector<std::string>{session + "/agents/main/wire.jsonl", group}));

  // An index that cannot be examined may be there: it is named too.
  const std::string looped = home_ / "index-loop";
  // The index path lies under a self-looping link, so whether it exists cannot be told, and it is
  // named.
  ASSERT_EQ(::symlink("index-loop", looped.c_str()), 0);
  EXPECT_EQ(testing::unreadable_paths(KimiAdapter(home_ / "nowhere", looped + "/session_index.jsonl")),
            std::vector<std::string>{looped + "/session_index.jsonl"});
}

// Paths keep the bytes of names that are not UTF-8, so that they still open.
TEST_F(KimiAdapterTest, SessionFolderNamesThatAreNotUtf8) {
  // A copy of session_new is placed in a folder whose name holds a byte that is not UTF-8. That
  // makes three listed sessions.
  const std::string wire = home_.add_file("kimi/sessions/77b0/session_new/agents/main/wire.jsonl",
                                          ".kimi-code/sessions/77b0/session_caf\xe9/agents/main/wire.jsonl", kMtime);
  const auto ref = adapter_.file_ref(wire);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->path, wire);
  EXPECT_EQ(ref->native_id, "session_caf\uFFFD");
  EXPECT_EQ(adapter_.parse_session(*ref).meta.title, "Write a changelog");
  EXPECT_EQ(adapter_.list_session_files().size(), 3u);
}

// Both parse entry points throw an Error once the log they were given is gone.
TEST_F(KimiAdapterTest, VanishedWireLogFails) {
  const auto ref = ref_of("session_new");
  ASSERT_EQ(::unlink(ref.path.c_str()), 0);
  EXPECT_THROW(adapter_.parse_session(ref), Error);
  EXPECT_THROW(adapter_.parse_transcript(ref), Error);
}

}  // namespace
}  // namespace lirn
