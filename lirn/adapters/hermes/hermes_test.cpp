/*
 * Exercises the Hermes adapter against fixture SQLite stores built under a temporary agent home:
 * .hermes/state.db from the root fixture and profile "a" from the old-schema fixture. Each test
 * builds adapters the way the program does, by default construction, by a custom root or from an
 * explicit path list. It then checks the listing, quick metadata, parsed transcripts, parent links
 * and error text. Several tests first rewrite fixture rows through a read-write connection to
 * plant malformed, implausible or blank values, and one withdraws folder permissions.
 */
#include "lirn/adapters/hermes/hermes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "lirn/adapters/sqlite_ro_testing.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn {
namespace {

// The store is closed before any adapter opens it, so the adapter reads a finished file.
void make_db(const std::string& path, const char* fixture) { testing::fixture_store(path, {fixture}).close(); }

class HermesAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("HERMES_HOME");
    make_db(root_db_, "hermes/root.sql");
    make_db(old_db_, "hermes/profile_old.sql");
  }

  static SessionFileRef ref_of(const HermesAdapter& adapter, const std::string& path) {
    // 1690000000000 is the fallback time given to the ref. It shows up as created_at for a session
    // with no start of its own.
    return testing::listed_ref(adapter, path, 1690000000000);
  }

  testing::AgentHome home_;
  const std::string root_db_ = home_ / ".hermes/state.db";
  const std::string old_db_ = home_ / ".hermes/profiles/a/state.db";
};

TEST_F(HermesAdapterTest, ListsSessionsWithMessagesFromEveryStore) {
  HermesAdapter adapter;
  // The root's store comes first, then the profile's.
  EXPECT_EQ(adapter.data_roots(), (std::vector<std::string>{root_db_, old_db_}));
  auto refs = adapter.list_session_files();
  std::vector<std::string> paths;
  for (const auto& r : refs) paths.push_back(r.path);
  std::sort(paths.begin(), paths.end());
  // h-child and h-empty are in the root store but are not listed. The same id h-main appears once
  // per store, told apart by the store path before "#".
  EXPECT_EQ(paths, (std::vector<std::string>{old_db_ + "#h-main", root_db_ + "#h-main", root_db_ + "#h-orphan"}));
  const auto main = ref_of(adapter, root_db_ + "#h-main");
  EXPECT_EQ(main.mtime_ms, 1700000009000);  // the last message, ended_at being NULL
  EXPECT_GT(main.size, 0);
}

TEST_F(HermesAdapterTest, QuickMetaFindsTheRowInTheNamedStore) {
  HermesAdapter adapter;
  const auto main = ref_of(adapter, root_db_ + "#h-main");
  const auto old = ref_of(adapter, old_db_ + "#h-main");
  const auto orphan = ref_of(adapter, root_db_ + "#h-orphan");
  // The fourth ref names a store this adapter does not hold, so it is left out of the result
  // rather than failing the call, which leaves three entries.
  const auto quick = adapter.quick_meta({main, old, orphan, {"h-main", "/elsewhere.db#h-main", 1, 1, AgentId::Hermes}});
  ASSERT_TRUE(quick);
  ASSERT_EQ(quick->size(), 3u);
  const SessionMeta& m = quick->at(main.path);
  EXPECT_EQ(m.key, "hermes:h-main");
  // Quick metadata has no messages to take a title from, unlike the full parse below, which titles
  // the same session "Plan the fix".
  EXPECT_EQ(m.title, "Untitled");
  EXPECT_EQ(m.model, "model-1");
  EXPECT_FALSE(m.source);  // "cli"
  EXPECT_EQ(m.tokens_used, 18);
  EXPECT_EQ(m.created_at, 1700000000500);
  EXPECT_EQ(m.message_count, 0);
  EXPECT_EQ(m.project_name, "Unknown project");
  EXPECT_EQ(quick->at(old.path).created_at, 1600000000000);
  EXPECT_FALSE(quick->at(old.path).tokens_used);
  EXPECT_EQ(quick->at(orphan.path).title, "Chat title");
  EXPECT_EQ(quick->at(orphan.path).source, "telegram");
  EXPECT_FALSE(quick->at(orphan.path).tokens_used);
}

TEST_F(HermesAdapterTest, ParsesATranscript) {
  HermesAdapter adapter;
  const auto parsed = adapter.parse_transcript(ref_of(adapter, root_db_ + "#h-main"));
  const auto& msgs = parsed.messages;
  ASSERT_EQ(msgs.size(), 5u);
  // The transcript has five messages: the user's text, a system meta message, an assistant turn, a
  // message whose content is not valid JSON, and a closing "Done".
  EXPECT_EQ(msgs[0].text, "Plan the fix");
  EXPECT_EQ(msgs[1].role, Role::System);
  EXPECT_EQ(msgs[1].kind, MessageKind::Meta);
  EXPECT_EQ(msgs[2].role, Role::Assistant);
  // The assistant turn's text parts are joined by a blank line, and an image part appears as
  // "[image]". Its thinking parts are joined the same way.
  EXPECT_EQ(msgs[2].text, "Looking\n\nFound it\n\n[image]");
  EXPECT_EQ(msgs[2].thinking, "think\n\nmore");
  EXPECT_EQ(msgs[2].timestamp, 1700000002000);
  ASSERT_EQ(msgs[2].tool_calls.size(), 2u);
  EXPECT_EQ(msgs[2].tool_calls[0].id, "c1");
  EXPECT_EQ(msgs[2].tool_calls[0].input_preview, "/a");
  EXPECT_EQ(msgs[2].tool_calls[0].output, "file body");
  // A tool call stored without an id gets a generated one, and its output is still matched to it.
  EXPECT_EQ(msgs[2].tool_calls[1].id, "hermes-3-1");
  EXPECT_EQ(msgs[2].tool_calls[1].output, "grep out");
  // Content that cannot be parsed as JSON is kept as its raw text.
  EXPECT_EQ(msgs[3].text, "[not json");
  EXPECT_EQ(msgs[4].text, "Done");
  // Messages are numbered 0, 1, 2 and so on in transcript order.
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].seq, static_cast<int64_t>(i));
  EXPECT_EQ(parsed.meta.title, "Plan the fix");
  // The full parse counts 4 of the 5 messages, while quick metadata above reported 0.
  EXPECT_EQ(parsed.meta.message_count, 4);

  const auto session = adapter.parse_session(ref_of(adapter, root_db_ + "#h-main"));
  EXPECT_EQ(session.units.size(), 4u);
  EXPECT_EQ(session.unknown_lines, 0u);
}

TEST_F(HermesAdapterTest, ABlankModelIsNone) {
  auto conn = sql::Connection::open(root_db_, sql::OpenMode::ReadWrite);
  // Writes a blank model value straight into the row.
  conn.exec("UPDATE sessions SET model = ' ' || char(12288) WHERE id = 'h-main'");
  conn.close();
  HermesAdapter adapter;
  const auto main = ref_of(adapter, root_db_ + "#h-main");
  // The blank model reads as no model both in quick metadata and in the full parse.
  EXPECT_EQ(adapter.quick_meta({main})->at(main.path).model, std::nullopt);
  EXPECT_EQ(adapter.parse_transcript(main).meta.model, std::nullopt);
}

TEST_F(HermesAdapterTest, OldSchemaAndUnlistedSessionsParse) {
  HermesAdapter adapter;
  const auto old = adapter.parse_transcript(ref_of(adapter, old_db_ + "#h-main"));
  ASSERT_EQ(old.messages.size(), 2u);
  // An old-schema store still parses, and its assistant message has no thinking.
  EXPECT_EQ(old.meta.title, "Old profile question");
  EXPECT_FALSE(old.messages[1].thinking);

  // Sessions left out of the listing can still be parsed when named directly.
  const auto child = adapter.parse_transcript(ref_of(adapter, root_db_ + "#h-child"));
  EXPECT_EQ(child.meta.title, "Sub task");
  EXPECT_EQ(child.messages.size(), 1u);
  const auto empty = adapter.parse_transcript(ref_of(adapter, root_db_ + "#h-empty"));
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.meta.created_at, 1690000000000);  // no start: the ref's time
  EXPECT_FALSE(empty.meta.model);
}

TEST_F(HermesAdapterTest, ParentLinksStayInsideOneStore) {
  HermesAdapter adapter;
  EXPECT_TRUE(adapter.manages_parent_links());
  auto links = adapter.parent_links();
  std::sort(links.begin(), links.end());
  // Only the root store's sessions form a chain, h-empty to h-child to h-main. The profile's
  // h-main shares an id with the root's h-main but gains no links.
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{{"hermes:h-child", "hermes:h-main"},
                                                                     {"hermes:h-empty", "hermes:h-child"}}));
}

TEST_F(HermesAdapterTest, ParseErrors) {
  HermesAdapter adapter;
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/elsewhere/state.db#h-main", "hermes store for /elsewhere/state.db#h-main not in this instance"},
      {root_db_ + "#nope'--", "hermes session nope'-- not in store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      adapter.parse_transcript(ref_of(adapter, c.path));
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.want);
    }
  }
}

TEST_F(HermesAdapterTest, RootsCanBeSwappedAndDropped) {
  // Three profiles, all from the old-schema fixture, under a root that has no state.db of its own.
  make_db(home_ / "custom/profiles/b/state.db", "hermes/profile_old.sql");
  make_db(home_ / "custom/profiles/a-b/state.db", "hermes/profile_old.sql");
  make_db(home_ / "custom/profiles/a/state.db", "hermes/profile_old.sql");
  HermesAdapter adapter;
  const auto custom = adapter.with_custom_root(home_ / "custom");
  const std::vector<std::string> want{home_ / "custom/state.db", home_ / "custom/profiles/a/state.db",
                                      home_ / "custom/profiles/a-b/state.db", home_ / "custom/profiles/b/state.db"};
  // The missing root store still leads, then the profiles in the order a, a-b, b.
  EXPECT_EQ(custom->data_roots(), want);
  EXPECT_TRUE(custom->detect());
  EXPECT_TRUE(custom->supports_individual_root_removal());
  // One session from each profile store. The missing root store adds none.
  EXPECT_EQ(custom->list_session_files().size(), 3u);
  // A store file given as the root is the only store, so no single root can be removed.
  EXPECT_EQ(adapter.with_custom_root(old_db_)->data_roots(), std::vector<std::string>{old_db_});
  EXPECT_FALSE(adapter.with_custom_root(old_db_)->supports_individual_root_removal());

  // A doubled slash in the path still matches the a profile's store.
  const auto kept = custom->excluding_data_roots({home_ / "custom//profiles/a/state.db"});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->data_roots(), (std::vector<std::string>{want[0], want[2], want[3]}));
  // Removing every root still yields an adapter, one with no stores and an empty listing.
  const auto none = custom->excluding_data_roots(want);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->data_roots().empty());
  EXPECT_TRUE((*none)->list_session_files().empty());
}

TEST_F(HermesAdapterTest, HermesHomeNeedsAStore) {
  ::setenv("HERMES_HOME", (home_ / "custom").c_str(), 1);
  // A HERMES_HOME without state.db is ignored, and the agent home's .hermes is used.
  EXPECT_EQ(HermesAdapter().data_roots().front(), root_db_);
  make_db(home_ / "custom/state.db", "hermes/profile_old.sql");
  // Once the store exists, HERMES_HOME is used alone; custom has no profiles folder.
  EXPECT_EQ(HermesAdapter().data_roots(), std::vector<std::string>{home_ / "custom/state.db"});
}

// Rewound, pruned and scaffolding rows were shown as messages, and the session's folder
// and branch were dropped.
TEST_F(HermesAdapterTest, RewoundAndHiddenRowsAreNeverShown) {
  const std::string db = home_ / "current/state.db";
  make_db(db, "hermes/rewound.sql");
  const HermesAdapter adapter(std::vector<std::string>{db});
  const auto refs = adapter.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].native_id, "h-edit");
  // The size is the summed length of the two shown messages' contents, so rewound and hidden rows
  // add nothing.
  EXPECT_EQ(refs[0].size, static_cast<int64_t>(std::string("Add a cart with totalsCart with totals added").size()));
  EXPECT_EQ(refs[0].mtime_ms, 1700000006000);

  const auto parsed = adapter.parse_transcript(refs[0]);
  ASSERT_EQ(parsed.messages.size(), 2u);
  EXPECT_EQ(parsed.messages[0].text, "Add a cart with totals");
  EXPECT_EQ(parsed.messages[1].text, "Cart with totals added");
  EXPECT_TRUE(parsed.messages[1].tool_calls.empty());
  EXPECT_EQ(parsed.meta.title, "Add a cart with totals");
  EXPECT_EQ(parsed.meta.project_path, "/home/dev/shop");
  EXPECT_EQ(parsed.meta.project_name, "shop");
  EXPECT_EQ(parsed.meta.git_branch, "feature/cart");
  const auto quick = adapter.quick_meta(refs);
  EXPECT_EQ(quick->at(refs[0].path).project_path, "/home/dev/shop");
  EXPECT_EQ(quick->at(refs[0].path).git_branch, "feature/cart");
}

// One mistyped row used to empty its whole store's listing. A value of another type in
// an optional column is now absent, a row without a text id is passed over and counted,
// and a store that cannot be read is reported apart from one that is empty.
TEST_F(HermesAdapterTest, ReadFailuresAreReportedNotListedAsEmpty) {
  auto conn = sql::Connection::open(root_db_, sql::OpenMode::ReadWrite);
  // Text lands in number columns and an input token count is set, so the sum below can come from
  // the input tokens alone.
  conn.exec("UPDATE sessions SET started_at = 'yesterday', output_tokens = 'many', input_tokens = 4 "
            "WHERE id = 'h-orphan'");
  conn.exec("UPDATE messages SET timestamp = 'later', tool_name = X'00' WHERE id = 30");
  // A session and message keyed by a blob id instead of text.
  conn.exec("INSERT INTO sessions (id, source) VALUES (X'00', 'cli')");
  conn.exec("INSERT INTO messages (id, session_id, role, content) VALUES (40, X'00', 'user', 'hi')");
  HermesAdapter adapter;
  ListingReport report;
  auto refs = adapter.list_session_files(report);
  std::vector<std::string> paths;
  for (const auto& r : refs) paths.push_back(r.path);
  std::sort(paths.begin(), paths.end());
  // The blob-keyed session is not listed, and neither is any error. It is counted once as a
  // skipped row instead.
  EXPECT_EQ(paths, (std::vector<std::string>{old_db_ + "#h-main", root_db_ + "#h-main", root_db_ + "#h-orphan"}));
  EXPECT_TRUE(report.unreadable().empty());
  EXPECT_EQ(report.skipped_rows(), 1u);
  EXPECT_EQ(adapter.parent_links().size(), 2u);
  const auto orphan = adapter.parse_transcript(ref_of(adapter, root_db_ + "#h-orphan"));
  // The output token count 'many' is absent, leaving the input count of 4.
  EXPECT_EQ(orphan.meta.tokens_used, 4);
  EXPECT_EQ(orphan.meta.created_at, 1700000400000);  // no start: the end stands in
  EXPECT_EQ(orphan.meta.updated_at, 1700000400000);
  ASSERT_EQ(orphan.messages.size(), 1u);
  EXPECT_EQ(orphan.messages[0].text, "hello");
  // The timestamp 'later' is absent rather than an error.
  EXPECT_FALSE(orphan.messages[0].timestamp);

  // Without the messages table the root store cannot be read at all.
  conn.exec("DROP TABLE messages");
  fs::set_mtime_ms(root_db_, 2000000000000);
  ListingReport dropped;
  refs = adapter.list_session_files(dropped);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].path, old_db_ + "#h-main");
  // The root store is reported once with SQLite's own error, while the profile's session is still
  // listed.
  ASSERT_EQ(dropped.unreadable().size(), 1u);
  EXPECT_EQ(dropped.unreadable()[0].path, root_db_);
  EXPECT_EQ(dropped.unreadable()[0].error, "no such table: messages");
  EXPECT_EQ(adapter.quick_meta(refs)->size(), 1u);
}

TEST_F(HermesAdapterTest, AnUnreadableProfilesFolderIsReported) {
  // Root is not bound by file permissions, so withdrawing them would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  // Mode 0 makes the profiles folder unreadable.
  ASSERT_EQ(::chmod((home_ / ".hermes/profiles").c_str(), 0), 0);
  ListingReport report;
  const auto refs = HermesAdapter().list_session_files(report);
  ::chmod((home_ / ".hermes/profiles").c_str(), 0755);
  // Both root sessions are still listed; only the profile's is lost.
  EXPECT_EQ(refs.size(), 2u);
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, home_ / ".hermes/profiles");
  EXPECT_EQ(report.unreadable()[0].error, "Permission denied");
}

// A profile whose store cannot be examined (a link loop here; a profiles folder that can
// be listed but not searched alike) is kept, so that its listing names it; a profile
// without a store, or an entry that is no folder, has none.
TEST_F(HermesAdapterTest, AProfileStoreThatCannotBeExaminedIsReported) {
  make_db(home_ / "custom/profiles/a/state.db", "hermes/profile_old.sql");
  // A link to itself, so examining loop/state.db fails.
  ASSERT_EQ(::symlink("loop", (home_ / "custom/profiles/loop").c_str()), 0);
  // An empty profile folder and a plain file give no store path.
  ASSERT_TRUE(std::filesystem::create_directory(home_ / "custom/profiles/empty"));
  fs::write_file(home_ / "custom/profiles/file", "not a profile");
  const auto custom = HermesAdapter().with_custom_root(home_ / "custom");
  const std::string loop = home_ / "custom/profiles/loop/state.db";
  // The looping profile is kept among the data roots, after a in path order.
  EXPECT_EQ(custom->data_roots(),
            (std::vector<std::string>{home_ / "custom/state.db", home_ / "custom/profiles/a/state.db", loop}));
  ListingReport report;
  // The only session comes from profile a. The missing root store reports nothing, while the loop
  // is reported.
  EXPECT_EQ(custom->list_session_files(report).size(), 1u);
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, loop);
  EXPECT_EQ(report.unreadable()[0].error, "Too many levels of symbolic links");
}

// Times outside 1990 to tomorrow, and negative token counts, count as absent.
TEST_F(HermesAdapterTest, ImplausibleTimesAndNegativeTokensAreAbsent) {
  auto conn = sql::Connection::open(root_db_, sql::OpenMode::ReadWrite);
  // A start time of 1e300 is implausible and is dropped, and so is the negative input token count.
  conn.exec("UPDATE sessions SET started_at = 1e300, ended_at = 1700000300000, input_tokens = -100 "
            "WHERE id = 'h-main'");
  // Scaling by 1000 pushes messages 8 and 10 out of the plausible range.
  conn.exec("UPDATE messages SET timestamp = timestamp * 1000 WHERE id IN (8, 10)");  // milliseconds as seconds
  HermesAdapter adapter;
  const auto ref = ref_of(adapter, root_db_ + "#h-main");
  // The last message with a plausible time sets mtime_ms.
  EXPECT_EQ(ref.mtime_ms, 1700000008000);  // the last message with a plausible time
  const auto parsed = adapter.parse_transcript(ref);
  EXPECT_EQ(parsed.meta.created_at, 1700000001000);  // no start: the first plausible message
  EXPECT_EQ(parsed.meta.tokens_used, 8);  // 5 + 1 + 1 + 1; the negative input is left out
  ASSERT_EQ(parsed.messages.size(), 5u);
  EXPECT_EQ(parsed.messages[4].text, "Done");
  // The "Done" message, one of the two scaled, keeps its text but loses its timestamp.
  EXPECT_FALSE(parsed.messages[4].timestamp);
}

// A relative HERMES_HOME is made absolute when the adapter is made, so its session
// paths still name the stores from another working folder.
TEST_F(HermesAdapterTest, RelativeRootsBecomeAbsolute) {
  make_db(home_ / "custom/state.db", "hermes/profile_old.sql");
  std::unique_ptr<HermesAdapter> adapter;
  AdapterPtr custom;
  {
    // The working folder is switched only inside this block, and both adapters are made while it
    // is in effect.
    const testing::WorkingFolder here(home_.path());
    ::setenv("HERMES_HOME", "custom", 1);
    adapter = std::make_unique<HermesAdapter>();
    custom = adapter->with_custom_root(".hermes");
    ::unsetenv("HERMES_HOME");
  }
  // Outside the block, the relative "custom" has already been resolved against the home folder.
  EXPECT_EQ(adapter->data_roots(), std::vector<std::string>{home_ / "custom/state.db"});
  const auto refs = adapter->list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].path, home_ / "custom/state.db#h-main");
  EXPECT_EQ(adapter->parse_transcript(refs[0]).messages.size(), 2u);
  // The relative ".hermes" given to with_custom_root was resolved against the home folder too, so
  // both of its stores are found.
  EXPECT_EQ(custom->data_roots(), (std::vector<std::string>{root_db_, old_db_}));
}

}  // namespace
}  // namespace lirn
