/*
 * Tests of the Antigravity adapter against a store built from a fixture SQL file at the default
 * path under a temporary agent home. Rows are changed through conn_ before the adapter lists or
 * parses them. The cases cover which rows count as top-level, how absent or mistyped columns are
 * treated, the transcript made of preview plus note, how errors are named, and how custom roots
 * pick the store file.
 */
#include "lirn/adapters/antigravity/antigravity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn {
namespace {

// This is the same path, relative to the agent home, that the default constructor uses.
constexpr const char* kDb = ".gemini/antigravity-cli/conversation_summaries.db";
const std::string kNote(kAntigravityNote);

TEST(FirstWorkspaceTest, DecodesTheFirstFileUri) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"(["file:///home/u/my%20proj","file:///x"])", "/home/u/my proj"},
      {R"(["/plain/%41%6a"])", "/plain/Aj"},
      {R"(["http://h/a%2"])", "http://h/a%2"},
      {R"(["/a%zz%"])", "/a%zz%"},
      {R"(["/a%4"])", "/a%4"},
      {R"(["/bad%ff"])", "/bad\xEF\xBF\xBD"},
      {R"(["file:///home/u/cut\ud83d", 1e400])", "/home/u/cut\xEF\xBF\xBD"},
      {R"([42, "file:///x"])", ""},
      {"[]", ""},
      {R"({"a":1})", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(first_workspace(c.json), c.want);
  }
}

class AntigravityAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = testing::fixture_store(home_ / kDb, {"antigravity/store.sql"}); }

  SessionFileRef ref_of(const std::string& id) const { return testing::listed_ref(adapter_, home_ / kDb + "#" + id, 5); }

  // home_ is declared first, so it is in place before adapter_ is built from the agent home. The
  // store file itself is only written in SetUp, after both.
  testing::AgentHome home_;
  sql::Connection conn_;
  AntigravityAdapter adapter_;
};

// c-bare has no time and an empty title and preview, so its time and size are 0. c-main's size is
// its title length plus its preview length. The nested conversations in the fixture are not
// listed.
TEST_F(AntigravityAdapterTest, ListsTopLevelConversations) {
  EXPECT_TRUE(adapter_.detect());
  auto refs = adapter_.list_session_files();
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.native_id < b.native_id; });
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].native_id, "c-bare");
  EXPECT_EQ(refs[0].size, 0);
  EXPECT_EQ(refs[0].mtime_ms, 0);
  EXPECT_EQ(refs[1].native_id, "c-main");
  EXPECT_EQ(refs[1].path, home_ / kDb + "#c-main");
  EXPECT_EQ(refs[1].mtime_ms, sqlite_dt_ms("2025-04-01 09:30:00"));
  EXPECT_EQ(refs[1].size, 16 + 20);
  EXPECT_EQ(refs[2].native_id, "c-preview");
}

TEST_F(AntigravityAdapterTest, MetadataFromTheSummaryRow) {
  const auto main = ref_of("c-main");
  // Only one entry comes back for two references, because c-child is not among the top-level rows.
  const auto quick = adapter_.quick_meta({main, ref_of("c-child")});
  ASSERT_TRUE(quick);
  ASSERT_EQ(quick->size(), 1u);
  const SessionMeta& m = quick->at(main.path);
  EXPECT_EQ(m.key, "antigravity:c-main");
  EXPECT_EQ(m.title, "Refactor loader");
  EXPECT_EQ(m.project_path, "/home/u/my proj");
  EXPECT_EQ(m.project_name, "my proj");
  EXPECT_EQ(m.message_count, 12);
  EXPECT_EQ(m.created_at, main.mtime_ms);
  EXPECT_EQ(m.updated_at, main.mtime_ms);
  EXPECT_FALSE(m.git_branch);
}

// The title comes from the title column or else from the preview, and c-bare has neither, so it is
// "Untitled". Only c-main has a workspace, so the others fall back to "Unknown project".
TEST_F(AntigravityAdapterTest, TranscriptIsThePreviewAndTheNote) {
  const struct {
    const char* id;
    const char* title;
    std::string text;
    int64_t count;
  } cases[] = {
      {"c-main", "Refactor loader", "We split the loader.\n\n" + kNote, 12},
      {"c-preview", "Why does it crash?", "Why does it crash?\n\n" + kNote, 0},
      {"c-bare", "Untitled", kNote, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto parsed = adapter_.parse_transcript(ref_of(c.id));
    ASSERT_EQ(parsed.messages.size(), 1u);
    const auto& msg = parsed.messages[0];
    EXPECT_EQ(msg.role, Role::System);
    EXPECT_EQ(msg.kind, MessageKind::Text);
    EXPECT_EQ(msg.text, c.text);
    EXPECT_EQ(parsed.meta.title, c.title);
    EXPECT_EQ(parsed.meta.message_count, c.count);
    EXPECT_EQ(parsed.meta.project_name, std::string(c.id) == "c-main" ? "my proj" : "Unknown project");
  }
  const auto bare = adapter_.parse_transcript(ref_of("c-bare"));
  EXPECT_FALSE(bare.messages[0].timestamp);
  EXPECT_EQ(bare.meta.created_at, 0);
  // The single indexed unit carries the same text as the single message.
  const auto session = adapter_.parse_session(ref_of("c-preview"));
  ASSERT_EQ(session.units.size(), 1u);
  EXPECT_EQ(session.units[0].text, "Why does it crash?\n\n" + kNote);
}

// The preview is 40000 bytes and the message is cut to 32768 of them. The note comes after the
// preview, so it is lost in the cut.
TEST_F(AntigravityAdapterTest, LongPreviewCutsTheNote) {
  conn_.exec("UPDATE conversation_summaries SET preview = printf('%.40000c', 'x') WHERE conversation_id = 'c-bare'");
  fs::set_mtime_ms(home_ / kDb, 2000000000000);
  const auto msg = adapter_.parse_transcript(ref_of("c-bare")).messages.at(0);
  EXPECT_TRUE(msg.truncated);
  EXPECT_TRUE(msg.text.starts_with(std::string(32768, 'x')));
  EXPECT_EQ(msg.text.find("encrypted"), std::string::npos);
}

TEST_F(AntigravityAdapterTest, Errors) {
  // Nested conversations are filtered out even when asked for by id. The quoted text is bound as a
  // value, so it matches no row instead of every row.
  for (const char* id : {"c-child", "c-nested", "x' OR '1'='1"}) {
    try {
      adapter_.parse_transcript(ref_of(id));
      ADD_FAILURE() << "expected an error for " << id;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "antigravity conversation " + std::string(id) + " not in store");
    }
  }
}

// A value of another type in an optional column is absent and the conversation is
// kept; only a row without a text id is passed over (and counted).
TEST_F(AntigravityAdapterTest, AMistypedOptionalColumnIsAbsent) {
  // A mistyped time or step count reads as 0. A text depth, a NULL depth and a blob parent do not
  // make a conversation nested, while a real depth of 1.5 does. The row with blob id X'2a' is the
  // one skipped row, which leaves 5 listed.
  conn_.exec("UPDATE conversation_summaries SET last_modified_time = 12, step_count = 'many' "
             "WHERE conversation_id = 'c-bare'");
  conn_.exec("UPDATE conversation_summaries SET nesting_depth = 'not a number' WHERE conversation_id = 'c-main'");
  conn_.exec("INSERT INTO conversation_summaries VALUES (X'2a', 'no id', NULL, 1, NULL, NULL, '', 0)");
  // A parent or depth that is absent, or of another type, does not make a conversation nested.
  conn_.exec("INSERT INTO conversation_summaries VALUES ('c-unknown-depth', 'u', NULL, 1, NULL, NULL, NULL, NULL)");
  conn_.exec("INSERT INTO conversation_summaries VALUES ('c-blob-parent', 'b', NULL, 1, NULL, NULL, X'00', 0)");
  conn_.exec("INSERT INTO conversation_summaries VALUES ('c-real-depth', 'r', NULL, 1, NULL, NULL, '', 1.5)");
  fs::set_mtime_ms(home_ / kDb, 2000000000000);
  ListingReport report;
  auto refs = adapter_.list_session_files(report);
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(r.native_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c-bare", "c-blob-parent", "c-main", "c-preview", "c-unknown-depth"}));
  EXPECT_TRUE(report.unreadable().empty());
  EXPECT_EQ(report.skipped_rows(), 1u);
  const auto quick = adapter_.quick_meta(refs);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->size(), 5u);
  const auto bare = adapter_.parse_transcript(ref_of("c-bare"));
  EXPECT_EQ(bare.meta.message_count, 0);
  EXPECT_EQ(bare.meta.created_at, 0);
  EXPECT_FALSE(bare.messages.at(0).timestamp);
  EXPECT_EQ(adapter_.parse_transcript(ref_of("c-main")).meta.message_count, 12);
}

// With the table renamed, the store opens but cannot be queried. The listing is empty, the store
// is reported as unreadable with the SQLite error, and parse_transcript wraps that same error. A
// store file that does not exist at all is not reported.
TEST_F(AntigravityAdapterTest, AStoreThatCannotBeQueriedIsReported) {
  conn_.exec("ALTER TABLE conversation_summaries RENAME TO old_summaries");
  fs::set_mtime_ms(home_ / kDb, 2000000000000);
  ListingReport report;
  EXPECT_TRUE(adapter_.list_session_files(report).empty());
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, home_ / kDb);
  EXPECT_EQ(report.unreadable()[0].error, "no such table: conversation_summaries");
  EXPECT_FALSE(adapter_.quick_meta({}));
  try {
    adapter_.parse_transcript(ref_of("c-main"));
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "cannot open antigravity summaries store: no such table: conversation_summaries");
  }
  ListingReport none;
  EXPECT_TRUE(AntigravityAdapter(home_ / "nowhere.db").list_session_files(none).empty());
  EXPECT_TRUE(none.unreadable().empty());
}

// Times outside 1990 to tomorrow count as absent rather than dating the conversation.
TEST_F(AntigravityAdapterTest, ImplausibleTimesAreAbsent) {
  // A time far in the future fails the plausibility check and counts as absent everywhere: in the
  // listing, in the metadata and on the message.
  conn_.exec("UPDATE conversation_summaries SET last_modified_time = '2999-01-01 00:00:00' "
             "WHERE conversation_id = 'c-main'");
  const auto ref = ref_of("c-main");
  EXPECT_EQ(ref.mtime_ms, 0);
  const auto parsed = adapter_.parse_transcript(ref);
  EXPECT_EQ(parsed.meta.updated_at, 0);
  EXPECT_FALSE(parsed.messages.at(0).timestamp);
}

// A file is taken as it is. ".gemini" leads to the nested store. A bare folder gets
// "conversation_summaries.db" directly inside it. Relative paths are joined to the working folder.
TEST_F(AntigravityAdapterTest, CustomRoot) {
  const auto db_of = [](const AdapterPtr& a) { return dynamic_cast<const AntigravityAdapter&>(*a).db_path(); };
  EXPECT_EQ(db_of(adapter_.with_custom_root(home_ / kDb)), home_ / kDb);
  EXPECT_EQ(db_of(adapter_.with_custom_root(home_ / ".gemini")), home_ / kDb);
  EXPECT_EQ(db_of(adapter_.with_custom_root(home_.path())), home_ / "conversation_summaries.db");
  // A relative root is made absolute once, so its session paths hold from any folder.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(db_of(adapter_.with_custom_root("mirror")), cwd + "/mirror/conversation_summaries.db");
  EXPECT_EQ(AntigravityAdapter("rel/c.db").db_path(), cwd + "/rel/c.db");
}

}  // namespace
}  // namespace lirn
