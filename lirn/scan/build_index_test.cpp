#include "lirn/scan/build_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/index_dump_test_support.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

int64_t session_total(Store& store) {
  SessionFilter every;
  every.limit = 1;
  return store.list_sessions(every).second;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BuildIndex : public ::testing::Test {
 protected:
  BuildIndex() { home_.add_tree("claude-code/projects", ".claude/projects", 1740823500000); }

  testing::AgentHome home_;
  fs::TempDir dir_{"lirn-build-"};
  std::string index_ = dir_ / "lirn.db";
  NullEvents events_;
};

TEST_F(BuildIndex, AnyEntryAtTheIndexPathMeansNothingIsDone) {
  const std::string link_target = dir_ / "target.db";
  fs::write_file(link_target, "another program's index");
  const struct {
    const char* name;
    void (*make)(const std::string& path, const std::string& target);
  } cases[] = {
      {"file", [](const std::string& p, const std::string&) { fs::write_file(p, "another program's index"); }},
      {"empty file", [](const std::string& p, const std::string&) { fs::write_file(p, ""); }},
      {"directory", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); }},
      {"symlink", [](const std::string& p, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = dir_ / (std::string(c.name) + ".db");
    c.make(index, link_target);
    const auto before = names_in(dir_.path());
    EXPECT_FALSE(build_index(index, events_));
    EXPECT_EQ(names_in(dir_.path()), before);
  }
  EXPECT_EQ(fs::read_file(dir_ / "file.db"), "another program's index");
}

TEST_F(BuildIndex, BuildsACompleteFileAndLeavesNoStaging) {
  const std::string index = dir_ / "new/folder/lirn.db";
  const auto store = build_index(index, events_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(*store);
  EXPECT_TRUE((*store)->read_only());
  const int64_t total = session_total(**store);
  EXPECT_GE(total, 2);
  for (const auto& name : names_in(dir_ / "new/folder")) EXPECT_EQ(name.find(".build-"), std::string::npos) << name;

  // The file alone, without any companion, holds every row.
  const std::string alone = dir_ / "alone.db";
  stdfs::copy_file(index, alone);
  EXPECT_EQ(session_total(*Store::open_read_only(alone)), total);
}

TEST_F(BuildIndex, HoldsExactlyWhatAScanWithATransactionPerSessionWrites) {
  const std::string per_session = dir_ / "per-session.db";
  {
    auto store = Store::open(per_session);
    auto adapters = create_adapter_roster_for(*store).adapters;
    ::testing::internal::CaptureStderr();
    run_scan(adapters, store, events_, ScanMode::Force);
  }
  const std::string per_session_lines = ::testing::internal::GetCapturedStderr();

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(build_index(index_, events_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), per_session_lines);
  const auto expected = store_test::dump_index(per_session);
  EXPECT_GE(expected.sessions.size(), 3u);
  EXPECT_FALSE(expected.fts.empty());
  EXPECT_EQ(store_test::dump_index(index_), expected);
  EXPECT_EQ(store_test::fts_integrity(index_), "ok");
}

TEST_F(BuildIndex, LeftoverStagingOfThisProcessIdGoesOthersStay) {
  const std::string mine = staging_path_for(index_);
  EXPECT_EQ(mine, index_ + ".build-" + std::to_string(::getpid()));
  fs::write_file(mine, "crashed run");
  fs::write_file(mine + "-wal", "crashed run");
  const std::string other = index_ + ".build-999999999";
  fs::write_file(other, "someone else's build");

  ASSERT_TRUE(build_index(index_, events_));
  EXPECT_FALSE(fs::file_info(mine));
  EXPECT_FALSE(fs::file_info(mine + "-wal"));
  EXPECT_FALSE(fs::file_info(mine + "-shm"));
  EXPECT_EQ(fs::read_file(other), "someone else's build");
}

TEST_F(BuildIndex, StaleCompanionsOfTheIndexPathAreNotReadIntoTheNewIndex) {
  // A live WAL of some other database, left beside the index path.
  {
    const std::string other = dir_ / "other.db";
    auto conn = sql::Connection::open(other, sql::OpenMode::ReadWriteCreate);
    conn.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    conn.exec("CREATE TABLE sessions(x); INSERT INTO sessions VALUES (zeroblob(100000));");
    stdfs::copy_file(other + "-wal", index_ + "-wal");
    stdfs::copy_file(other + "-shm", index_ + "-shm");
  }
  const auto store = build_index(index_, events_);
  ASSERT_TRUE(store);
  EXPECT_GE(session_total(**store), 2);
  auto conn = sql::Connection::open(index_, sql::OpenMode::ReadOnly);
  auto check = conn.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");
}

// Creates the index, as another program would, when the scan starts.
class RacingProgram final : public ScanEvents {
 public:
  explicit RacingProgram(std::string index) : index_(std::move(index)) {}
  void on_progress(const ScanProgress&) override {
    if (!fs::file_info(index_)) fs::write_file(index_, "made meanwhile");
  }
  void on_sessions_changed() override {}
  void on_rescan_needed() override {}

 private:
  std::string index_;
};

TEST_F(BuildIndex, AnIndexMadeMeanwhileWinsAndTheBuildIsDiscarded) {
  RacingProgram racer(index_);
  EXPECT_FALSE(build_index(index_, racer));
  EXPECT_EQ(fs::read_file(index_), "made meanwhile");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"lirn.db"});
}

TEST_F(BuildIndex, AFailedBuildLeavesNothing) {
  fs::write_file(dir_ / "plain-file", "x");
  const std::string index = dir_ / "plain-file/lirn.db";
  EXPECT_THROW(build_index(index, events_), Error);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"plain-file"});
}

TEST(BuildDetail, RenameNeverReplacesAnExistingFile) {
  fs::TempDir dir;
  fs::write_file(dir / "staging", "new");
  fs::write_file(dir / "index", "existing");
  EXPECT_EQ(build_detail::rename_no_replace(dir / "staging", dir / "index"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fs::read_file(dir / "index"), "existing");
  EXPECT_EQ(build_detail::rename_no_replace(dir / "staging", dir / "fresh"), 0);
  EXPECT_EQ(fs::read_file(dir / "fresh"), "new");
}

TEST(BuildDetail, PutInPlaceLinksOnlyWhereNothingExists) {
  fs::TempDir dir;
  fs::write_file(dir / "staging", "new");
  fs::write_file(dir / "index", "existing");
  fs::write_file(dir / "index-wal", "existing wal");
  EXPECT_EQ(build_detail::put_in_place(dir / "staging", dir / "index"), build_detail::Placed::AlreadyExists);
  EXPECT_EQ(fs::read_file(dir / "index"), "existing");
  EXPECT_EQ(fs::read_file(dir / "index-wal"), "existing wal");  // belongs to the existing index

  fs::write_file(dir / "fresh-wal", "stale");
  fs::write_file(dir / "fresh-shm", "stale");
  EXPECT_EQ(build_detail::put_in_place(dir / "staging", dir / "fresh"), build_detail::Placed::Yes);
  EXPECT_EQ(fs::read_file(dir / "fresh"), "new");
  EXPECT_FALSE(fs::file_info(dir / "fresh-wal"));
  EXPECT_FALSE(fs::file_info(dir / "fresh-shm"));
}

TEST(BuildDetail, CheckpointRefusesWhileWritesCannotReachTheFile) {
  fs::TempDir dir;
  const std::string db = dir / "staging.db";
  auto writer = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  // A reader pinned to an older snapshot keeps the checkpoint from finishing.
  auto reader = sql::Connection::open(db, sql::OpenMode::ReadOnly);
  reader.exec("BEGIN");
  auto read = reader.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(read.step());
  writer.exec("INSERT INTO t VALUES (2);");
  EXPECT_THROW(build_detail::checkpoint_fully(db), Error);

  read = sql::Statement();
  reader.exec("COMMIT");
  reader.close();
  writer.close();
  build_detail::checkpoint_fully(db);
  const auto wal = fs::file_info(db + "-wal");
  EXPECT_TRUE(!wal || wal->size == 0);
  stdfs::copy_file(db, dir / "alone.db");
  auto alone = sql::Connection::open(dir / "alone.db", sql::OpenMode::ReadOnly);
  auto count = alone.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.int64(0), 2);
}

}  // namespace
}  // namespace lirn
