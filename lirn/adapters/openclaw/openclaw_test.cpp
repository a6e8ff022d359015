/*
 * Tests OpenclawAdapter against a throwaway home: fill() copies a fixture agents tree (the "main"
 * agent's transcripts and its sessions.json) and builds a "work" agent store with ClawStore. Each
 * test then changes that home, by adding links, pipes, damaged stores or rewritten indexes, and
 * checks what listing, file_ref, with_custom_root and parsing return. Listing results are compared
 * as sorted native ids or as "id relative-path" strings, so the checks do not depend on folder
 * order. Failures that must be reported are read back from a ListingReport.
 */
#include "lirn/adapters/openclaw/openclaw.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "lirn/adapters/openclaw/store_testing.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/path.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/env_guard.hpp"

namespace lirn {
namespace {

using testing::EnvGuard;

using openclaw::testing::ClawStore;
using openclaw::testing::WindowSql;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Modification time in milliseconds given to every fixture file; a listed transcript reports it
// unchanged as its mtime_ms.
constexpr int64_t kMtime = 1772980000000;
constexpr const char* kMainSessions = ".openclaw/agents/main/sessions";
// Store sessions are listed under this path with "#<session id>" appended.
constexpr const char* kWorkStore = ".openclaw/agents/work/agent/openclaw-agent.sqlite";

// One JSONL transcript line of type "message"; a null parentId makes the event a root, and a
// string links it to an earlier event's id.
std::string event(const std::string& id, std::optional<std::string> parent, const std::string& role,
                  const std::string& text) {
  Json e = {{"type", "message"},
            {"id", id},
            {"timestamp", "2026-03-08T12:00:00Z"},
            {"message", {{"role", role}, {"content", text}}}};
  e["parentId"] = parent ? Json(*parent) : Json(nullptr);
  return e.dump();
}

// The fixture's "main" agent folder (a sessions folder) and a "work" agent folder
// whose store holds a root session, a spawned one, one whose spawner is "", and one
// without events.
void fill(const testing::AgentHome& home) {
  // Every copied file gets kMtime, so later rewrites with a larger time are seen as changes by the
  // mtime caches.
  home.add_tree("openclaw/agents", ".openclaw/agents", kMtime);
  ClawStore store(home / kWorkStore);
  // Seconds in the store; the listing turns them into milliseconds (1772975000 becomes
  // 1772975000000).
  store.window({.session_id = "w-root", .updated_at = 1772975000});  // seconds
  store.event("w-root", 1, event("a", std::nullopt, "user", "Draft the weekly report"));
  store.event("w-root", 2, event("b", "a", "assistant", "Here is the draft."));
  // A non-empty spawned_by keeps the session out of the listing; w-no-events is left out too,
  // having no events.
  store.window({.session_id = "w-spawned", .spawned_by = "agent:work:main"});
  store.event("w-spawned", 1, event("a", std::nullopt, "user", "sub task"));
  store.window({.session_id = "w-empty-spawner", .spawned_by = ""});
  store.event("w-empty-spawner", 1, event("a", std::nullopt, "user", "listed"));
  store.window({.session_id = "w-no-events"});
}

// Opens the store read-write, apart from the adapter, so a test can damage it before listing.
void exec(const std::string& db, const std::string& sql) {
  sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(sql);
}

// Sorted, so comparisons ignore the order the adapter lists in.
std::vector<std::string> native_ids(const std::vector<SessionFileRef>& refs) {
  std::vector<std::string> ids;
  for (const auto& ref : refs) ids.push_back(ref.native_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class OpenclawAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { fill(home_); }

  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& ref : adapter_->list_session_files()) {
      // Drops the home prefix and the slash after it, so expectations can be written relative to
      // the home.
      out.push_back(ref.native_id + " " + ref.path.substr(home_.path().size() + 1));
    }
    return out;
  }
  std::vector<std::string> main_ids() const {
    std::vector<SessionFileRef> refs = adapter_->list_session_files();
    // Keeps only refs under the "main" agent folder, leaving out the work store's sessions.
    std::erase_if(refs, [](const SessionFileRef& r) { return r.path.find("/main/") == std::string::npos; });
    return native_ids(refs);
  }

  // Members are built in declaration order, so the variable is cleared before the adapter reads it
  // in its constructor.
  EnvGuard state_dir_{"OPENCLAW_STATE_DIR", std::nullopt};
  testing::AgentHome home_;
  // Built before SetUp fills the home, so the state folder is chosen from the home as it is then.
  std::unique_ptr<OpenclawAdapter> adapter_ = std::make_unique<OpenclawAdapter>();
};

TEST_F(OpenclawAdapterTest, ListsStoreSessionsThenTranscriptsPerAgentFolder) {
  // Not agent folders: a hidden one, a link to one, a plain file.
  home_.write(".openclaw/agents/.trash/sessions/x.jsonl", "{}\n", kMtime);
  // The link points at a real agent folder; it must not be listed a second time, which the count
  // of four checks.
  ASSERT_EQ(::symlink((home_ / ".openclaw/agents/main").c_str(), (home_ / ".openclaw/agents/linked").c_str()), 0);
  home_.write(".openclaw/agents/file", "x", kMtime);
  // Not a transcript: a link to one.
  ASSERT_EQ(::symlink("7d1e-main.jsonl", (home_ / (std::string(kMainSessions) + "/linked.jsonl")).c_str()), 0);

  auto got = listed();
  // Four means two main transcripts and two work sessions; the hidden folder, the linked folder,
  // the plain file, the linked transcript, w-spawned and w-no-events add none.
  ASSERT_EQ(got.size(), 4u);
  // The expectation puts main's transcripts before work's store sessions; only the two transcripts
  // are sorted, since they come in directory order.
  std::sort(got.begin(), got.begin() + 2);  // a folder's own order is the file system's
  EXPECT_THAT(got, ElementsAre("7d1e-main .openclaw/agents/main/sessions/7d1e-main.jsonl",
                               "7d1e-main-topic-42 .openclaw/agents/main/sessions/7d1e-main-topic-42.jsonl",
                               std::string("w-empty-spawner ") + kWorkStore + "#w-empty-spawner",
                               std::string("w-root ") + kWorkStore + "#w-root"));

  const auto refs = adapter_->list_session_files();
  const auto root = std::find_if(refs.begin(), refs.end(), [](const auto& r) { return r.native_id == "w-root"; });
  ASSERT_NE(root, refs.end());
  EXPECT_EQ(root->mtime_ms, 1772975000000);  // the window's seconds, as milliseconds
  // A store session still gets a positive size, though it has no file of its own.
  EXPECT_GT(root->size, 0);
  EXPECT_EQ(root->agent, AgentId::Openclaw);
  const auto main = std::find_if(refs.begin(), refs.end(), [](const auto& r) { return r.native_id == "7d1e-main"; });
  ASSERT_NE(main, refs.end());
  EXPECT_EQ(main->mtime_ms, kMtime);
}

TEST_F(OpenclawAdapterTest, TheSessionsIndexDecidesWhatWasSpawned) {
  const std::string index = std::string(kMainSessions) + "/sessions.json";
  EXPECT_THAT(main_ids(), ElementsAre("7d1e-main", "7d1e-main-topic-42"));

  // Unusable, it hides nothing; repaired (a new modification time), it counts again.
  const std::string good = fs::read_file(home_ / index);
  // A later mtime makes the cached index be read again; with the same mtime the good cached copy
  // would still be used.
  home_.write(index, "{not json", kMtime + 1000);
  // With the index unusable, c9-child and its topic file come back, because only a readable index
  // can mark a session as spawned.
  EXPECT_THAT(main_ids(), ElementsAre("7d1e-main", "7d1e-main-topic-42", "c9-child", "c9-child-topic-1"));
  home_.write(index, good, kMtime + 2000);
  EXPECT_THAT(main_ids(), ElementsAre("7d1e-main", "7d1e-main-topic-42"));

  // An empty "spawnedBy" marks nothing.
  home_.write(index, R"({"k":{"sessionId":"c9-child","spawnedBy":""}})", kMtime + 3000);
  EXPECT_THAT(main_ids(), ElementsAre("7d1e-main", "7d1e-main-topic-42", "c9-child", "c9-child-topic-1"));
}

// What exists but cannot be read is reported, so that a scan keeps its sessions, and
// costs no more than itself; nothing blocks on a named pipe.
TEST(OpenclawListingTest, ReportsWhatItCannotRead) {
  // skipped_rows counts store rows dropped for lacking what a listing needs; unreadable paths are
  // relative to the home.
  struct Case {
    const char* name;
    std::function<void(const testing::AgentHome&)> damage;
    std::vector<std::string> unreadable;  // relative to the home
    std::vector<std::string> still_listed;
    size_t skipped_rows = 0;
  };
  const std::string index = std::string(kMainSessions) + "/sessions.json";
  const Case cases[] = {
      {"a dropped table",
       [](const auto& home) { exec(home / kWorkStore, "DROP TABLE transcript_events"); },
       {kWorkStore},
       {"7d1e-main", "7d1e-main-topic-42"}},
      {"text where a time belongs is no time; the row is kept",
       [](const auto& home) {
         // Text in time columns is not a store failure: w-root stays listed and nothing is
         // reported.
         exec(home / kWorkStore, "UPDATE session_windows SET created_at = 'soon' WHERE session_id = 'w-root'");
         exec(home / kWorkStore, "UPDATE transcript_events SET created_at = 'soon'");
       },
       {},
       {"7d1e-main", "7d1e-main-topic-42", "w-empty-spawner", "w-root"}},
      {"a row without a session id",
       [](const auto& home) {
         // The row without an id is counted once in skipped_rows; w-no-events was unlisted anyway,
         // so the ids do not change.
         exec(home / kWorkStore, "UPDATE session_windows SET session_id = NULL WHERE session_id = 'w-no-events'");
       },
       {},
       {"7d1e-main", "7d1e-main-topic-42", "w-empty-spawner", "w-root"},
       1},
      {"a store that is not a database",
       [](const auto& home) { fs::write_file(home / kWorkStore, std::string(4096, 'x')); },
       {kWorkStore},
       {"7d1e-main", "7d1e-main-topic-42"}},
      {"a store that is a named pipe",
       [](const auto& home) {
         std::filesystem::remove(home / kWorkStore);
         // The store becomes a pipe; opening it must not wait for a writer, and it is reported
         // instead.
         ASSERT_EQ(::mkfifo((home / kWorkStore).c_str(), 0600), 0);
       },
       {kWorkStore},
       {"7d1e-main", "7d1e-main-topic-42"}},
      {"a sessions folder that loops",
       [](const auto& home) {
         std::filesystem::remove_all(home / kMainSessions);
         // A link to itself: walking it fails with a loop, which is reported, while the work store
         // is still listed.
         ASSERT_EQ(::symlink("sessions", (home / kMainSessions).c_str()), 0);
       },
       {kMainSessions},
       {"w-empty-spawner", "w-root"}},
      {"an index that is a named pipe",
       [&](const auto& home) {
         std::filesystem::remove(home / index);
         // A pipe cannot be read as the index, so it is reported, and c9-child and
         // c9-child-topic-1 are listed as if the index were missing.
         ASSERT_EQ(::mkfifo((home / index).c_str(), 0600), 0);
       },
       {index},
       {"7d1e-main", "7d1e-main-topic-42", "c9-child", "c9-child-topic-1", "w-empty-spawner", "w-root"}},
      {"a transcript that is a named pipe",
       [](const auto& home) { ASSERT_EQ(::mkfifo((home / (std::string(kMainSessions) + "/pipe.jsonl")).c_str(), 0600), 0); },
       {},
       {"7d1e-main", "7d1e-main-topic-42", "w-empty-spawner", "w-root"}},
      {"an agents folder that loops",
       [](const auto& home) {
         std::filesystem::remove_all(home / ".openclaw/agents");
         // A looping agents folder leaves nothing to list, and only that folder is reported.
         ASSERT_EQ(::symlink("agents", (home / ".openclaw/agents").c_str()), 0);
       },
       {".openclaw/agents"},
       {}},
  };
  const EnvGuard state_dir("OPENCLAW_STATE_DIR", std::nullopt);
  // Each case builds its own home and adapter, so no cached rows or index carry over from another
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AgentHome home;
    fill(home);
    c.damage(home);
    // Built after the damage, so the first listing reads the damaged files.
    const OpenclawAdapter adapter;
    ListingReport report;
    EXPECT_EQ(native_ids(adapter.list_session_files(report)), c.still_listed);
    std::vector<std::string> unreadable;
    for (const auto& u : report.unreadable()) unreadable.push_back(u.path.substr(home.path().size() + 1));
    EXPECT_EQ(unreadable, c.unreadable);
    EXPECT_EQ(report.skipped_rows(), c.skipped_rows);
  }
}

// Covers each choice the default constructor makes for the state folder, checking that the result
// is absolute and is also the only data root.
TEST(OpenclawStateDirTest, ChoosesTheStateFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made in the home
    std::optional<std::string> env;    // relative to the home, unless absolute or "rel:"
    std::string agents;                // relative to the home
  };
  const Case cases[] = {
      {"the environment, when it holds agents", {"state/agents", ".openclaw"}, "state", "state/agents"},
      {"the environment without agents is passed over", {"state", ".openclaw"}, "state", ".openclaw/agents"},
      {"an empty environment is passed over", {".openclaw"}, "", ".openclaw/agents"},
      {".clawdbot when .openclaw is missing", {".clawdbot"}, std::nullopt, ".clawdbot/agents"},
      {".openclaw wins over .clawdbot", {".openclaw", ".clawdbot"}, std::nullopt, ".openclaw/agents"},
      {"neither: .openclaw", {}, std::nullopt, ".openclaw/agents"},
      {"a relative environment is made absolute", {"state/agents"}, "rel:state", "state/agents"},
  };
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AgentHome home;
    for (const auto& f : c.folders) std::filesystem::create_directories(home / f);
    std::optional<std::string> env = c.env;
    // A "rel:" value is set while the working folder is the home, so the constructor must resolve
    // it against the home.
    if (env && env->starts_with("rel:")) {
      ASSERT_EQ(::chdir(home.path().c_str()), 0);
      env = env->substr(4);
    } else if (env && !env->empty()) {
      // Other non-empty values become absolute paths under the home; an empty value stays empty.
      env = home / *env;
    }
    const EnvGuard guard("OPENCLAW_STATE_DIR", env);
    const OpenclawAdapter adapter;
    // The working folder is restored before checking, so the check shows the path was made
    // absolute during construction.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_TRUE(adapter.agents_dir().starts_with('/')) << adapter.agents_dir();
    EXPECT_TRUE(fs::same_path(adapter.agents_dir(), home / c.agents)) << adapter.agents_dir();
    EXPECT_EQ(adapter.data_roots(), std::vector<std::string>{adapter.agents_dir()});
  }
}

TEST_F(OpenclawAdapterTest, FileRefTakesOnlyTranscriptsOfItsOwnAgentFolders) {
  // The same layout outside this adapter's agents folder, which file_ref must refuse.
  fs::TempDir elsewhere;
  fs::write_file(elsewhere / "agents/main/sessions/x.jsonl", "{}\n");
  home_.write(".openclaw/agents/main/notes/x.jsonl", "{}\n", kMtime);
  home_.write(".openclaw/agents/.hidden/sessions/x.jsonl", "{}\n", kMtime);
  struct Case {
    std::string path;
    std::optional<std::string> native_id;
  };
  // Only regular transcripts whose file name gives a session id, in a sessions folder of a visible
  // agent folder of this adapter, get a reference; reset copies, empty files, missing files, other
  // folders, foreign trees and store references get none.
  const Case cases[] = {
      {home_ / (std::string(kMainSessions) + "/7d1e-main.jsonl"), "7d1e-main"},
      {home_ / (std::string(kMainSessions) + "/c9-child.jsonl"), "c9-child"},  // spawned, but a transcript
      {home_ / (std::string(kMainSessions) + "/7d1e-main.reset.2026-03-07.jsonl"), std::nullopt},
      {home_ / (std::string(kMainSessions) + "/empty.jsonl"), std::nullopt},
      {home_ / (std::string(kMainSessions) + "/missing.jsonl"), std::nullopt},
      {home_ / ".openclaw/agents/main/notes/x.jsonl", std::nullopt},
      {home_ / ".openclaw/agents/.hidden/sessions/x.jsonl", std::nullopt},
      {elsewhere / "agents/main/sessions/x.jsonl", std::nullopt},
      {home_ / (std::string(kWorkStore) + "#w-root"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ref = adapter_->file_ref(c.path);
    // Compares ids only; for each accepted path, the next check asks that the reference keeps the
    // path exactly as given.
    EXPECT_EQ(ref ? std::optional<std::string>(ref->native_id) : std::nullopt, c.native_id) << c.path;
    if (ref) {
      EXPECT_EQ(ref->path, c.path);
    }
  }
}

// A custom root is used as the agents folder when it holds agent folders, with sessions or with a
// store, or is itself named "agents"; otherwise its "agents" child is used, even when that child
// is missing, as with "empty".
TEST(OpenclawCustomRootTest, FindsTheAgentsFolder) {
  fs::TempDir dir;
  fs::write_file(dir / "named/agents/a/sessions/x.jsonl", "{}\n");
  std::filesystem::create_directories(dir / "state/agents");
  fs::write_file(dir / "bare/main/sessions/x.jsonl", "{}\n");
  fs::write_file(dir / "stores/main/agent/openclaw-agent.sqlite", "");
  std::filesystem::create_directories(dir / "empty");
  struct Case {
    std::string root;
    std::string agents;
  };
  const Case cases[] = {
      {dir / "named/agents", dir / "named/agents"}, {dir / "state", dir / "state/agents"},
      {dir / "bare", dir / "bare"},                 {dir / "stores", dir / "stores"},
      {dir / "empty", dir / "empty/agents"},
  };
  // The base's own folder is never created; only the custom roots matter.
  const OpenclawAdapter base(dir / "unused");
  for (const auto& c : cases) EXPECT_EQ(base.with_custom_root(c.root)->data_roots(), std::vector<std::string>{c.agents}) << c.root;
}

// A reference can only lead into this adapter's own agent folders, and only to a
// regular file there: anything else is refused before a file or store is opened.
TEST_F(OpenclawAdapterTest, ParsesNothingOutsideItsOwnAgentFolders) {
  fs::TempDir elsewhere;
  // A valid store with a session s1, kept outside this adapter's agent folders.
  ClawStore foreign(elsewhere / "agents/main/agent/openclaw-agent.sqlite");
  foreign.window({.session_id = "s1"});
  foreign.event("s1", 1, event("a", std::nullopt, "user", "secret"));
  fs::write_file(elsewhere / "agents/main/sessions/s1.jsonl", event("a", std::nullopt, "user", "secret") + "\n");
  // A real store inside main's agent folder, under a name other than the store name, is refused as
  // well.
  home_.write(".openclaw/agents/main/agent/copy.sqlite", fs::read_file(foreign.path()), kMtime);
  const std::string pipe = home_ / (std::string(kMainSessions) + "/pipe.jsonl");
  // A pipe in a sessions folder is not a regular file, so it is refused without being opened.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string refs[] = {
      pipe,
      foreign.path() + "#s1",
      elsewhere / "agents/main/sessions/s1.jsonl",
      home_ / ".openclaw/agents/main/agent/copy.sqlite#s1",
      home_ / ".openclaw/agents/main/../../../etc/passwd",
      home_ / (std::string(kWorkStore) + "#w-missing"),
  };
  for (const auto& path : refs) {
    // Only the last reference names a real store of this adapter; its session is missing from it.
    const std::string id = path.ends_with("#w-missing") ? "w-missing" : "s1";
    try {
      (void)adapter_->parse_transcript(SessionFileRef{id, path, 0, 0, AgentId::Openclaw});
      ADD_FAILURE() << "parsed " << path;
    } catch (const Error& e) {
      // Every refusal, including the missing row, raises this same message.
      EXPECT_EQ(e.full(), "openclaw session " + id + " not in store") << path;
    }
  }
}

TEST_F(OpenclawAdapterTest, AFileNameThatIsNotUtf8IsCarriedAsBytes) {
  // A file name holding a byte that is not valid UTF-8.
  const std::string name = std::string(kMainSessions) + "/caf\xe9.jsonl";
  home_.write(name, event("a", std::nullopt, "user", "bonjour") + "\n", kMtime);
  const auto refs = adapter_->list_session_files();
  // The native id carries U+FFFD in place of the bad byte, while the path keeps the raw bytes.
  const auto ref = std::find_if(refs.begin(), refs.end(), [](const auto& r) { return r.native_id == "caf\uFFFD"; });
  ASSERT_NE(ref, refs.end());
  EXPECT_EQ(ref->path, home_ / name);
  // file_ref on the raw path gives the same reference the listing gave.
  EXPECT_EQ(adapter_->file_ref(home_ / name), *ref);
  // The title comes from the first user message, showing the file is opened by its raw path.
  EXPECT_EQ(adapter_->parse_session(*ref).meta.title, "bonjour");
}

}  // namespace
}  // namespace lirn
