#include "lirn/adapters/copilot/copilot.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

constexpr const char* kDb = ".copilot/session-store.db";

class CopilotAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::write_file(home_ / ".copilot/keep", "");
    conn_ = sql::Connection::open(home_ / kDb, sql::OpenMode::ReadWriteCreate);
    conn_.exec(fs::read_file(testing::fixture_path("copilot/store.sql")));
  }

  SessionFileRef ref_of(const std::string& id) const {
    for (const auto& ref : adapter_.list_session_files()) {
      if (ref.native_id == id) return ref;
    }
    // Not listed: the ref a caller would hold from an earlier scan.
    return SessionFileRef{id, home_ / kDb + "#" + id, 0, 0, AgentId::Copilot};
  }

  testing::AgentHome home_;
  sql::Connection conn_;
  CopilotAdapter adapter_;
};

TEST_F(CopilotAdapterTest, ListsSessionsWithTurnsAsStorePaths) {
  EXPECT_TRUE(adapter_.detect());
  EXPECT_EQ(adapter_.data_roots(), std::vector<std::string>{home_ / kDb});
  auto refs = adapter_.list_session_files();
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.native_id < b.native_id; });
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].native_id, "s-full");
  EXPECT_EQ(refs[0].path, home_ / kDb + "#s-full");
  EXPECT_EQ(refs[0].mtime_ms, sqlite_dt_ms("2025-03-01 10:05:00"));
  // Characters, not bytes: "é" counts once.
  EXPECT_EQ(refs[0].size, 14 + 6 + 10 + 7);
  EXPECT_EQ(refs[0].agent, AgentId::Copilot);
  EXPECT_EQ(refs[1].native_id, "s-sparse");
  EXPECT_FALSE(adapter_.file_ref(refs[0].path));
}

TEST_F(CopilotAdapterTest, QuickMetaReadsRowsOnly) {
  const auto full = ref_of("s-full");
  const auto sparse = ref_of("s-sparse");
  SessionFileRef stranger{"nope", home_ / kDb + "#nope", 1, 1, AgentId::Copilot};
  const auto quick = adapter_.quick_meta({full, sparse, stranger});
  ASSERT_TRUE(quick);
  ASSERT_EQ(quick->size(), 2u);
  const SessionMeta& m = quick->at(full.path);
  EXPECT_EQ(m.key, "copilot:s-full");
  EXPECT_EQ(m.title, "Fix the parser");
  EXPECT_EQ(m.project_path, "/home/u/proj");
  EXPECT_EQ(m.project_name, "proj");
  EXPECT_EQ(m.git_branch, "main");
  EXPECT_EQ(m.created_at, sqlite_dt_ms("2025-03-01 10:00:00"));
  EXPECT_EQ(m.message_count, 0);
  EXPECT_EQ(m.file_size, full.size);
  EXPECT_EQ(quick->at(sparse.path).title, "Untitled");
}

TEST_F(CopilotAdapterTest, ParsesTurnsInOrderWithTheirTimes) {
  const auto parsed = adapter_.parse_transcript(ref_of("s-full"));
  ASSERT_EQ(parsed.messages.size(), 4u);
  const int64_t t0 = sqlite_dt_ms("2025-03-01 10:01:00");
  const int64_t t1 = sqlite_dt_ms("2025-03-01T10:04:00Z");
  struct Want {
    Role role;
    const char* text;
    int64_t ts;
  };
  const Want want[] = {{Role::User, "fix it", t0},
                       {Role::Assistant, "Done: é", t0},
                       {Role::User, "and the tests?", t1},
                       {Role::Assistant, "Added.", t1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed.messages[i].seq, static_cast<int64_t>(i));
    EXPECT_EQ(parsed.messages[i].role, want[i].role);
    EXPECT_EQ(parsed.messages[i].text, want[i].text);
    EXPECT_EQ(parsed.messages[i].timestamp, want[i].ts);
  }
  EXPECT_EQ(parsed.meta.message_count, 4);
  EXPECT_EQ(parsed.meta.title, "Fix the parser");

  const auto session = adapter_.parse_session(ref_of("s-full"));
  ASSERT_EQ(session.units.size(), 4u);
  EXPECT_EQ(session.units[1].text, "Done: é");
  EXPECT_EQ(session.unknown_lines, 0u);
}

TEST_F(CopilotAdapterTest, SparseSessionSkipsBlanksAndUnreadableTurns) {
  const auto ref = ref_of("s-sparse");
  const auto parsed = adapter_.parse_transcript(ref);
  ASSERT_EQ(parsed.messages.size(), 2u);
  EXPECT_EQ(parsed.messages[0].text, "first question");
  EXPECT_EQ(parsed.messages[0].timestamp, sqlite_dt_ms("2025-03-02 07:00:00"));
  EXPECT_EQ(parsed.messages[1].role, Role::Assistant);
  EXPECT_EQ(parsed.messages[1].text, "late answer");
  EXPECT_FALSE(parsed.messages[1].timestamp);
  // The title comes from the first user message; the unparsable created date falls
  // back to the ref's time (updated_ms for a listed ref).
  EXPECT_EQ(parsed.meta.title, "first question");
  EXPECT_EQ(parsed.meta.created_at, ref.mtime_ms);
  EXPECT_EQ(parsed.meta.updated_at, sqlite_dt_ms("2025-03-02T08:00:00Z"));
  EXPECT_EQ(parsed.meta.project_path, "");
  EXPECT_EQ(parsed.meta.project_name, "Unknown project");
  EXPECT_FALSE(parsed.meta.git_branch);
}

TEST_F(CopilotAdapterTest, SessionWithoutTurnsParsesEmpty) {
  const auto parsed = adapter_.parse_transcript(ref_of("s-empty"));
  EXPECT_TRUE(parsed.messages.empty());
  EXPECT_EQ(parsed.meta.message_count, 0);
  EXPECT_EQ(parsed.meta.title, "Empty one");
  EXPECT_EQ(parsed.meta.created_at, 0);
  EXPECT_EQ(parsed.meta.updated_at, 0);
}

TEST_F(CopilotAdapterTest, ParseErrors) {
  try {
    adapter_.parse_transcript(ref_of("missing'; DROP TABLE sessions; --"));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "copilot session missing'; DROP TABLE sessions; -- not in store");
  }
  CopilotAdapter absent(home_ / "nowhere.db");
  try {
    absent.parse_transcript(ref_of("s-full"));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "cannot open copilot store");
  }
  EXPECT_TRUE(absent.list_session_files().empty());
  EXPECT_FALSE(absent.quick_meta({}));
}

TEST_F(CopilotAdapterTest, NumericDateEmptiesTheListingUntilTheStoreChanges) {
  ASSERT_EQ(adapter_.list_session_files().size(), 2u);
  conn_.exec("UPDATE sessions SET created_at = 1740000000 WHERE id = 's-empty'");
  fs::set_mtime_ms(home_ / kDb, 2000000000000);
  EXPECT_TRUE(adapter_.list_session_files().empty());
  EXPECT_FALSE(adapter_.quick_meta({}));
  conn_.exec("UPDATE sessions SET created_at = NULL WHERE id = 's-empty'");
  conn_.exec("INSERT INTO turns VALUES (9, 's-empty', 0, 'now', NULL, NULL)");
  fs::set_mtime_ms(home_ / kDb, 2000000001000);
  EXPECT_EQ(adapter_.list_session_files().size(), 3u);
}

TEST_F(CopilotAdapterTest, CustomRootTakesAFileOrAFolder) {
  const auto as_copilot = [](const AdapterPtr& a) { return dynamic_cast<const CopilotAdapter&>(*a).db_path(); };
  EXPECT_EQ(as_copilot(adapter_.with_custom_root(home_ / kDb)), home_ / kDb);
  EXPECT_EQ(as_copilot(adapter_.with_custom_root(home_ / ".copilot")), home_ / ".copilot/session-store.db");
  EXPECT_EQ(as_copilot(adapter_.with_custom_root(home_.path())), home_ / "session-store.db");
}

}  // namespace
}  // namespace lirn
