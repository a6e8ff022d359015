/*
 * Tests the Codex thread-table reader end to end. Most tests write a fresh state database with
 * write_threads_db, read it back through thread_metas, load_thread_table or table_metas, and
 * compare the SessionMeta given for rollout references. The fixture keeps one temporary folder
 * whose "state_5.sqlite" each metas() call writes. Because write_threads_db creates the threads
 * table anew, tests that loop remove the file before the next write. last_path_component and
 * merge_thread_meta are checked on their own, without a database.
 */
#include "lirn/adapters/codex/threads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lirn/adapters/codex/threads_db_testing.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::codex {
namespace {

using testing::RowSql;
using testing::write_threads_db;

// The id "ignored" is used only when a row has no id. The modification time 1700000000000 is what
// the tests expect for times a row lacks or gives implausibly, and the size 42 becomes file_size.
SessionFileRef ref_at(const std::string& path) {
  return SessionFileRef{"ignored", path, 1700000000000, 42, AgentId::Codex};
}

class CodexThreadsTest : public ::testing::Test {
 protected:
  std::string db() const { return dir_ / "state_5.sqlite"; }
  // Writes `rows` into a new database and reads it with thread_metas, so the file must not already
  // hold a threads table.
  std::optional<std::map<std::string, SessionMeta>> metas(const std::vector<RowSql>& rows,
                                                          const std::vector<SessionFileRef>& refs) const {
    write_threads_db(db(), rows);
    return thread_metas(db(), refs);
  }

  fs::TempDir dir_;
  StoreHandles stores_{"codex"};
};

// The row's rollout path lies in another folder, yet it matches "/mirror/sessions/rollout-a.jsonl"
// by file name alone. rollout-b has no row, so only one entry comes back. The project name "app"
// is the last component of cwd, and archived 1 reads as true.
TEST_F(CodexThreadsTest, BuildsMetadataFromARow) {
  RowSql row{"'t1'", "'/home/dev/.codex/sessions/2025/rollout-a.jsonl'", "'/home/dev/app'", "'Fix login'"};
  row.tokens_used = "1234";
  row.archived = "1";
  row.git_branch = "'main'";
  row.model = "'gpt-5'";
  row.source = "'cli'";
  row.created_at_ms = "1740000000000";
  row.updated_at_ms = "1740000060000";
  const auto ref = ref_at("/mirror/sessions/rollout-a.jsonl");
  const auto out = metas({row}, {ref, ref_at("/mirror/sessions/rollout-b.jsonl")});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  SessionMeta want;
  want.key = "codex:t1";
  want.agent = AgentId::Codex;
  want.native_id = "t1";
  want.title = "Fix login";
  want.project_path = "/home/dev/app";
  want.project_name = "app";
  want.git_branch = "main";
  want.model = "gpt-5";
  want.source = "cli";
  want.tokens_used = 1234;
  want.created_at = 1740000000000;
  want.updated_at = 1740000060000;
  want.archived = true;
  want.file_path = ref.path;
  want.file_size = 42;
  EXPECT_EQ(out->at(ref.path), want);
}

// archived 2 does not count as archived, since only 1 does. An empty cwd gives "Unknown project",
// and both times fall back to the file's mtime.
TEST_F(CodexThreadsTest, OptionalColumnsMayBeNull) {
  const auto ref = ref_at("/s/rollout-a.jsonl");
  RowSql row{"'t1'", "'rollout-a.jsonl'", "''", "'x'"};
  row.archived = "2";
  const auto meta = metas({row}, {ref})->at(ref.path);
  EXPECT_EQ(meta.created_at, ref.mtime_ms);
  EXPECT_EQ(meta.updated_at, ref.mtime_ms);
  EXPECT_EQ(meta.tokens_used, std::nullopt);
  EXPECT_EQ(meta.git_branch, std::nullopt);
  EXPECT_FALSE(meta.archived);
  EXPECT_EQ(meta.project_name, "Unknown project");
  EXPECT_EQ(meta.message_count, 0);
}

TEST_F(CodexThreadsTest, RowsWithoutAnIdOrWithImplausibleFiguresFallBack) {
  const SessionFileRef a{"file-a", "/s/rollout-a.jsonl", 1741000000000, 1, AgentId::Codex};
  const SessionFileRef b{"file-b", "/s/rollout-b.jsonl", 1741000000000, 1, AgentId::Codex};
  // A negative token count is dropped. A creation time of 5 and an update time in nanoseconds both
  // count as implausible, so both take a.mtime_ms.
  RowSql no_id{"''", "'rollout-a.jsonl'", "'/p'", "'t'"};
  no_id.tokens_used = "-3";
  no_id.created_at_ms = "5";
  no_id.updated_at_ms = "1741000000000000000";  // nanoseconds
  // The year-3000 creation time falls back to the file's 1741000000000, which is later than the
  // update at 1740000000000.
  RowSql future{"''", "'rollout-b.jsonl'", "'/p'", "'t'"};
  future.created_at_ms = "32503680000000";  // the year 3000
  future.updated_at_ms = "1740000000000";
  const auto out = metas({no_id, future}, {a, b});
  ASSERT_TRUE(out);
  // Without an id each file keys its own session instead of all sharing "codex:".
  EXPECT_EQ(out->at(a.path).key, "codex:file-a");
  EXPECT_EQ(out->at(a.path).native_id, "file-a");
  EXPECT_EQ(out->at(b.path).key, "codex:file-b");
  EXPECT_EQ(out->at(a.path).tokens_used, std::nullopt);
  EXPECT_EQ(out->at(a.path).created_at, a.mtime_ms);
  EXPECT_EQ(out->at(a.path).updated_at, a.mtime_ms);
  // The file's later time never starts a session after its recorded update.
  EXPECT_EQ(out->at(b.path).created_at, 1740000000000);
  EXPECT_EQ(out->at(b.path).updated_at, 1740000000000);
}

// A value of another type in an optional column is absent; the row still gives metadata.
TEST_F(CodexThreadsTest, OptionalColumnsOfAnotherTypeAreAbsent) {
  const auto ref = ref_at("/s/rollout-a.jsonl");
  RowSql row{"'t1'", "'rollout-a.jsonl'", "'/p'", "'Fix login'"};
  row.name = "X'00'";
  row.tokens_used = "'many'";
  row.git_branch = "X'6d61696e'";
  row.model = "''";
  row.created_at_ms = "'soon'";
  row.updated_at_ms = "1740000060000.5";
  const auto out = metas({row}, {ref});
  ASSERT_TRUE(out);
  const SessionMeta& meta = out->at(ref.path);
  EXPECT_EQ(meta.native_id, "t1");
  EXPECT_EQ(meta.title, "Fix login");
  EXPECT_EQ(meta.tokens_used, std::nullopt);
  EXPECT_EQ(meta.git_branch, std::nullopt);
  EXPECT_EQ(meta.model, std::nullopt);  // an empty name is no model
  EXPECT_EQ(meta.created_at, ref.mtime_ms);
  EXPECT_EQ(meta.updated_at, ref.mtime_ms);
}

TEST_F(CodexThreadsTest, ABlankModelIsNone) {
  const std::vector<SessionFileRef> refs{ref_at("/s/a.jsonl"), ref_at("/s/b.jsonl")};
  RowSql spaces{"'ta'", "'a.jsonl'", "'/p'", "'t'"};
  spaces.model = "'   '";
  RowSql wide{"'tb'", "'b.jsonl'", "'/p'", "'t'"};
  // SQLite's char() builds this value from a code point outside ASCII, and the model must still
  // count as blank.
  wide.model = "' ' || char(12288)";
  const auto out = metas({spaces, wide}, refs);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("/s/a.jsonl").model, std::nullopt);
  EXPECT_EQ(out->at("/s/b.jsonl").model, std::nullopt);
}

// The creation time 1740000600000 comes after the update 1740000060000, so the update is raised to
// the creation time rather than the creation time lowered.
TEST_F(CodexThreadsTest, AThreadCreatedAfterItsUpdateEndsWhenItBegan) {
  const auto ref = ref_at("/s/rollout-a.jsonl");
  RowSql row{"'t1'", "'rollout-a.jsonl'", "'/p'", "'t'"};
  row.created_at_ms = "1740000600000";
  row.updated_at_ms = "1740000060000";
  const auto meta = metas({row}, {ref})->at(ref.path);
  EXPECT_EQ(meta.created_at, 1740000600000);
  EXPECT_EQ(meta.updated_at, 1740000600000);
}

// ".zst" is set aside on both sides: a compressed reference matches a plain row path, and a
// compressed row path matches a plain reference.
TEST_F(CodexThreadsTest, ACompressedRolloutIsFoundByItsPlainName) {
  const std::vector<SessionFileRef> refs{ref_at("/s/rollout-a.jsonl.zst"), ref_at("/s/rollout-b.jsonl")};
  const auto out = metas({{"'ta'", "'/x/rollout-a.jsonl'", "'/p'", "'t'"}, {"'tb'", "'/x/rollout-b.jsonl.zst'", "'/p'", "'t'"}},
                         refs);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("/s/rollout-a.jsonl.zst").native_id, "ta");
  EXPECT_EQ(out->at("/s/rollout-b.jsonl").native_id, "tb");
}

// These checks separate four outcomes. A missing file is not present and has no error; a text file
// is present with an error; a FIFO is refused without opening it; a database without the threads
// table names that table in its error.
TEST_F(CodexThreadsTest, LoadingTellsMissingFromUnreadable) {
  const auto missing = load_thread_table(stores_, dir_ / "missing.sqlite");
  EXPECT_FALSE(missing.present);
  EXPECT_EQ(missing.error, std::nullopt);

  fs::write_file(db(), "not a database at all, just text");
  const auto garbage = load_thread_table(stores_, db());
  EXPECT_TRUE(garbage.present);
  EXPECT_TRUE(garbage.error);

  fs::stdfs::remove(db());
  ASSERT_EQ(::mkfifo(db().c_str(), 0600), 0);
  EXPECT_EQ(load_thread_table(stores_, db()).error, "not a regular file");  // and no wait for a writer

  fs::stdfs::remove(db());
  auto conn = sql::Connection::open(db(), sql::OpenMode::ReadWriteCreate);
  conn.exec("CREATE TABLE other (x)");
  conn.close();
  const auto no_table = load_thread_table(stores_, db());
  ASSERT_TRUE(no_table.error);
  EXPECT_NE(no_table.error->find("threads"), std::string::npos) << *no_table.error;
}

// A non-blank name wins exactly as given, spaces included. Otherwise the title is used with tags
// stripped and runs of white space collapsed. A title of only injected context, or nothing at all,
// gives "Untitled".
TEST_F(CodexThreadsTest, TitleRules) {
  struct Case {
    const char* name;
    const char* title;
    const char* want;
  };
  const Case cases[] = {
      {"' My thread '", "'ignored'", " My thread "},
      {"'   '", "'fix   the <b>login</b>'", "fix the login"},
      {"NULL", "'<environment_context>cwd</environment_context>'", "Untitled"},
      {"NULL", "'<system-reminder>only</system-reminder>'", "Untitled"},
      {"''", "''", "Untitled"},
  };
  for (const auto& c : cases) {
    RowSql row{"'t'", "'r.jsonl'", "'/a'", c.title};
    row.name = c.name;
    const auto ref = ref_at("/s/r.jsonl");
    EXPECT_EQ(metas({row}, {ref})->at(ref.path).title, c.want) << c.name << " " << c.title;
    fs::stdfs::remove(db());
  }
}

// Two rows name a.jsonl, and the later one, written with Windows separators, wins. The trailing
// slash in '/x/c.jsonl/' leaves an empty last component, so c.jsonl gets no row.
TEST_F(CodexThreadsTest, RowsAreFoundByFileName) {
  const auto refs = std::vector<SessionFileRef>{ref_at("/s/a.jsonl"), ref_at("/s/b.jsonl"), ref_at("/s/c.jsonl")};
  const auto out = metas({{"'first'", "'/x/a.jsonl'", "'/p'", "'t'"},
                          {"'second'", "'C:\\codex\\a.jsonl'", "'/p'", "'t'"},
                          {"'bare'", "'b.jsonl'", "'/p'", "'t'"},
                          {"'dir'", "'/x/c.jsonl/'", "'/p'", "'t'"}},
                         refs);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("/s/a.jsonl").native_id, "second");
  EXPECT_EQ(out->at("/s/b.jsonl").native_id, "bare");
  EXPECT_FALSE(out->contains("/s/c.jsonl"));
}

// A row whose required column is NULL or a blob costs that row alone: it is set aside,
// named by its id when that is text, and the rows around it still give their sessions'
// metadata.
TEST_F(CodexThreadsTest, ARowThatCannotBeReadIsSetAsideAndTheOthersKept) {
  const std::vector<SessionFileRef> refs{ref_at("/s/a.jsonl"), ref_at("/s/b.jsonl"), ref_at("/s/c.jsonl")};
  const RowSql first{"'thread-a'", "'a.jsonl'", "'/p'", "'Named thread'"};
  const RowSql last{"'thread-c'", "'c.jsonl'", "'/p'", "'Fix the login flow'"};
  const char* columns[] = {"id", "rollout_path", "cwd", "title", "archived"};
  // Five required columns times two bad values (NULL and a blob) give ten databases, each with the
  // bad row between two good ones. The bad row's id is unknown only when the id column itself is
  // the bad one.
  for (int col = 0; col < 5; ++col) {
    for (const char* value : {"NULL", "X'7a'"}) {
      SCOPED_TRACE(std::string(columns[col]) + " = " + value);
      RowSql bad{"'thread-b'", "'b.jsonl'", "'/p'", "'t'"};
      std::string* fields[] = {&bad.id, &bad.rollout_path, &bad.cwd, &bad.title, &bad.archived};
      *fields[col] = value;
      write_threads_db(db(), {first, bad, last});
      const ThreadTable table = load_thread_table(stores_, db());
      EXPECT_TRUE(table.present);
      EXPECT_EQ(table.error, std::nullopt);
      ASSERT_EQ(table.unreadable.size(), 1u);
      EXPECT_EQ(table.unreadable[0].id, col == 0 ? std::nullopt : std::optional<std::string>("thread-b"));
      EXPECT_FALSE(table.unreadable[0].error.empty());
      const auto out = table_metas(table, refs);
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out.at("/s/a.jsonl").key, "codex:thread-a");
      EXPECT_EQ(out.at("/s/a.jsonl").title, "Named thread");
      EXPECT_EQ(out.at("/s/c.jsonl").title, "Fix the login flow");
      // Reading straight from the file must give the same map as going through the loaded table.
      EXPECT_EQ(thread_metas(db(), refs), out);
      fs::stdfs::remove(db());
    }
  }
}

// Missing, unparseable and table-less databases all give none, unlike load_thread_table, which
// tells these cases apart.
TEST_F(CodexThreadsTest, UnreadableTablesGiveNothing) {
  const std::vector<SessionFileRef> refs{ref_at("/s/a.jsonl")};
  EXPECT_EQ(thread_metas(dir_ / "missing.sqlite", refs), std::nullopt);
  fs::write_file(db(), "not a database at all, just text");
  EXPECT_EQ(thread_metas(db(), refs), std::nullopt);
  fs::stdfs::remove(db());
  auto conn = sql::Connection::open(db(), sql::OpenMode::ReadWriteCreate);
  conn.exec("CREATE TABLE other (x)");
  conn.close();
  EXPECT_EQ(thread_metas(db(), refs), std::nullopt);
}

TEST_F(CodexThreadsTest, AnEmptyTableAnswersWithNoRows) {
  const auto out = metas({}, {ref_at("/s/a.jsonl")});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

// Whichever separator comes last ends the directory part, and a trailing separator leaves an empty
// name.
TEST(CodexThreads, LastPathComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b/rollout.jsonl", "rollout.jsonl"},
      {"C:\\x\\rollout.jsonl", "rollout.jsonl"},
      {"rollout.jsonl", "rollout.jsonl"},
      {"a\\b/c", "c"},
      {"a/b\\c", "c"},
      {"a/", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(last_path_component(path), name) << path;
}

// The parsed session keeps its title when the thread's title is "Untitled" or empty, and it keeps
// its model, project path and archived flag. It takes the thread's key and native id, and the
// source and tokens it lacked.
TEST(CodexThreads, MergesIntoParsedMetadata) {
  SessionMeta parsed;
  parsed.key = "codex:file-id";
  parsed.native_id = "file-id";
  parsed.title = "Parsed title";
  parsed.project_path = "/parsed";
  parsed.model = "parsed-model";
  parsed.message_count = 3;
  parsed.archived = false;
  SessionMeta quick;
  quick.key = "codex:thread-id";
  quick.native_id = "thread-id";
  quick.title = "Untitled";
  quick.project_path = "/quick";
  quick.model = "quick-model";
  quick.source = "CLI";
  quick.tokens_used = 99;
  quick.archived = true;

  SessionMeta want = parsed;
  want.key = "codex:thread-id";
  want.native_id = "thread-id";
  want.source = "CLI";
  want.tokens_used = 99;
  EXPECT_EQ(merge_thread_meta(parsed, quick), want);

  quick.title = "Named thread";
  want.title = "Named thread";
  EXPECT_EQ(merge_thread_meta(parsed, quick), want);
  quick.title = "";
  want.title = "Parsed title";
  EXPECT_EQ(merge_thread_meta(parsed, quick), want);
}

}  // namespace
}  // namespace lirn::codex
