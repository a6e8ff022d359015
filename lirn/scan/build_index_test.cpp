/*
 * Tests build_index end to end over a small fake agent home, and its guarding steps one by one.
 * Each test gets a fresh temporary folder with an index path in it that does not exist yet. Cases
 * cover an entry already at that path, a full build compared with an ordinary scan, staging files
 * of dead and live builds, the staging lock, stale and live companions, the free-space estimate,
 * an index made during the build, and the build_detail helpers.
 */
#include "lirn/scan/build_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/scan/scan_test_support.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/index_dump_test_support.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/holding_child.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

// The pair's second value is read as the total of matching sessions; limit 1 only keeps the
// returned page small.
int64_t session_total(Store& store) {
  SessionFilter every;
  every.limit = 1;
  return store.list_sessions(every).second;
}

// Sorted, so listings compare equal whatever order the directory gives.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// integrity_check answers "ok" in its first row for a sound file; no row at all gives "no answer".
std::string integrity(const std::string& db) {
  auto conn = sql::Connection::open(db, sql::OpenMode::ReadOnly);
  auto check = conn.prepare("PRAGMA integrity_check");
  return check.step() ? check.text(0) : "no answer";
}

using testing::HoldingChild;

class BuildIndex : public ::testing::Test {
 protected:
  // Each test starts from a claude-code projects tree in the fake home, stamped with one fixed
  // time.
  BuildIndex() { home_.add_tree("claude-code/projects", ".claude/projects", 1740823500000); }

  testing::AgentHome home_;
  fs::TempDir dir_{"lirn-build-"};
  std::string index_ = dir_ / "lirn.db";
  NullEvents events_;
};

// A symlink counts even though it points to a real file; in every case none is returned and the
// folder's listing is unchanged, so no staging file or companion was left.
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
  // Neither folder exists yet, so build_index must create both levels.
  const std::string index = dir_ / "new/folder/lirn.db";
  const auto built = build_index(index, events_);
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->store);
  EXPECT_TRUE(built->store->read_only());
  const int64_t total = session_total(*built->store);
  EXPECT_EQ(built->summary.parse_failures + built->summary.write_failures + built->summary.unreadable, 0u);
  EXPECT_GE(built->summary.written, static_cast<size_t>(total));
  EXPECT_GE(total, 2);
  for (const auto& name : names_in(dir_ / "new/folder")) EXPECT_EQ(name.find(".build-"), std::string::npos) << name;

  // The file alone, without any companion, holds every row.
  const std::string alone = dir_ / "alone.db";
  // Copying only the main file shows that the checkpoint moved everything out of the WAL.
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
  // Both files are dumped and compared whole; the reference must hold at least three sessions and
  // some full-text rows for the comparison to mean anything.
  const auto expected = store_test::dump_index(per_session);
  EXPECT_GE(expected.sessions.size(), 3u);
  EXPECT_FALSE(expected.fts.empty());
  EXPECT_EQ(store_test::dump_index(index_), expected);
  EXPECT_EQ(store_test::fts_integrity(index_), "ok");
  // The loading settings of the build are not left behind for other programs.
  const auto fts_settings = [](const std::string& db) {
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadOnly);
    auto stmt = conn.prepare("SELECT k || '=' || v FROM messages_fts_config ORDER BY k");
    std::vector<std::string> rows;
    while (stmt.step()) rows.push_back(stmt.text(0));
    return rows;
  };
  // Equal config rows mean finish_bulk_load set the full-text settings back to what an ordinary
  // scan leaves.
  EXPECT_EQ(fts_settings(index_), fts_settings(per_session));
}

TEST_F(BuildIndex, LeftoverStagingOfDeadBuildsGoesThatOfLiveOnesStays) {
  const std::string mine = staging_path_for(index_);
  // The staging name is the index path, ".build-" and the pid, so a leftover under this process's
  // own pid is cleared like the others.
  EXPECT_EQ(mine, index_ + ".build-" + std::to_string(::getpid()));
  const std::string dead = index_ + ".build-999999999";
  // The orphan has only a "-wal", yet the build removes it too.
  const std::string orphan = index_ + ".build-999999998";  // its file went, its log stayed
  for (const auto& path :
       {mine, mine + "-wal", dead, dead + "-wal", dead + "-shm", dead + "-journal", orphan + "-wal"}) {
    fs::write_file(path, "crashed run");
  }
  // A child process stands in for a live build: it writes its own log and holds an exclusive flock
  // on its staging file, and both must survive this build.
  HoldingChild live_build([this] {
    const std::string own = index_ + ".build-" + std::to_string(::getpid());
    fs::write_file(own + "-wal", "a live build's log");
    const int fd = ::open(own.c_str(), O_RDWR | O_CREAT, 0600);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  const std::string live = index_ + ".build-" + std::to_string(live_build.pid());
  // Names that only resemble staging files (a non-numeric or empty suffix, another index's name)
  // must be left alone.
  const std::vector<std::string> unrelated = {"lirn.db.build-12x", "lirn.db.build-", "other.db.build-1"};
  for (const auto& name : unrelated) fs::write_file(fs::join(dir_.path(), name), "not a staging file");

  ASSERT_TRUE(build_index(index_, events_));
  // The orphan's main name is checked although only its log was written, showing nothing was made
  // under it.
  for (const auto& gone : {mine, mine + "-wal", dead, dead + "-wal", dead + "-shm", dead + "-journal", orphan,
                           orphan + "-wal"}) {
    EXPECT_FALSE(fs::file_info(gone)) << gone;
  }
  EXPECT_EQ(fs::read_file(live + "-wal"), "a live build's log");
  EXPECT_TRUE(fs::file_info(live));
  for (const auto& name : unrelated) EXPECT_TRUE(fs::file_info(fs::join(dir_.path(), name))) << name;
}

TEST_F(BuildIndex, ABuildHoldsItsStagingFileLockedWhileItRuns) {
  // Asked between the scan's steps; another process tries the staging file's lock.
  struct Probe final : ScanEvents {
    std::string path;
    mutable std::mutex mu;  // asked from the stores' reads on any thread of the build too
    mutable std::optional<bool> locked_then;
    void on_progress(const ScanProgress&) override {}
    void on_sessions_changed() override {}
    void on_rescan_needed() override {}
    bool stop_requested() const override {
      const std::lock_guard lock(mu);
      if (locked_then) return false;
      // The child does only open, flock and _exit, so it runs no exit handlers or test teardown
      // inherited from the parent.
      const pid_t child = ::fork();
      if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
      }
      int status = 0;
      locked_then = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return false;
    }
  } probe;
  probe.path = staging_path_for(index_);
  ASSERT_TRUE(build_index(index_, probe));
  EXPECT_EQ(probe.locked_then, true);
  EXPECT_FALSE(fs::file_info(probe.path));
}

TEST_F(BuildIndex, StaleCompanionsOfTheIndexPathAreNotReadIntoTheNewIndex) {
  // A live WAL of some other database, left beside the index path.
  {
    // The WAL of another database (WAL mode, no autocheckpoint, a 100000-byte blob row) is copied
    // beside the index path with its "-shm", and no process holds them.
    const std::string other = dir_ / "other.db";
    auto conn = sql::Connection::open(other, sql::OpenMode::ReadWriteCreate);
    conn.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    conn.exec("CREATE TABLE sessions(x); INSERT INTO sessions VALUES (zeroblob(100000));");
    stdfs::copy_file(other + "-wal", index_ + "-wal");
    stdfs::copy_file(other + "-shm", index_ + "-shm");
  }
  const auto built = build_index(index_, events_);
  ASSERT_TRUE(built);
  // The new index must hold the home's sessions and pass integrity_check, so the copied log was
  // not taken into it.
  EXPECT_GE(session_total(*built->store), 2);
  EXPECT_EQ(integrity(index_), "ok");
}

TEST_F(BuildIndex, LiveLogsBesideAMissingIndexAreRefusedStaleOnesReplaced) {
  // A program has the index open in WAL mode, and the file is then removed under it.
  HoldingChild program([this] {
    // The static connection outlives the setup function, so the child keeps the index and its
    // "-wal"/"-shm" open until it is killed.
    static sql::Connection conn;
    conn = sql::Connection::open(index_, sql::OpenMode::ReadWriteCreate);
    conn.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    return true;
  });
  // Removing the file leaves its companions behind, still in use by the child.
  ASSERT_EQ(::unlink(index_.c_str()), 0);
  const std::string wal = fs::read_file(index_ + "-wal");
  ASSERT_FALSE(wal.empty());
  try {
    build_index(index_, events_);
    ADD_FAILURE() << "built beside live logs";
  } catch (const Error& e) {
    // The message names both companions present and gives the lock refusal as its reason.
    EXPECT_EQ(e.full(), fmt::format("{0}-wal and {0}-shm beside the missing index {0} may belong to a running program; "
                                    "not placing a new index there: another process holds {0}-shm open",
                                    index_));
  }
  EXPECT_EQ(fs::read_file(index_ + "-wal"), wal);
  // The refusal comes before any staging file is made, so only the live logs remain.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"lirn.db-shm", "lirn.db-wal"}));

  // Killing the child releases its lock on the "-shm", so the next build gets the lock, removes
  // the stale logs and succeeds.
  program.kill();  // gone without a checkpoint: its logs are stale now
  const auto built = build_index(index_, events_);
  ASSERT_TRUE(built);
  EXPECT_GE(session_total(*built->store), 2);
  EXPECT_EQ(integrity(index_), "ok");
}

TEST_F(BuildIndex, TooLittleFreeSpaceIsRefusedBeforeTheScan) {
  std::vector<std::string> asked;
  const auto small = [&](const std::string& folder) -> std::optional<uint64_t> {
    asked.push_back(folder);
    // 3 MiB is below the 16 MiB floor that a home this small falls back to, so the build is
    // refused.
    return uint64_t{3} << 20;
  };
  try {
    build_index(index_, events_, small);
    ADD_FAILURE() << "built without room";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), fmt::format("not enough free space for the new index in {}: it needs about 16.0 MiB, "
                                    "3.0 MiB is free",
                                    dir_.path()));
  }
  // Free space is asked once, for the index's folder, and the refusal leaves no staging file
  // behind.
  EXPECT_EQ(asked, std::vector<std::string>{dir_.path()});
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // Exactly 16 MiB free passes, since the check refuses only when free space is below what is
  // needed.
  EXPECT_TRUE(build_index(index_, events_, [](const std::string&) { return std::optional<uint64_t>(16 << 20); }));
}

// A source counts for what its listing says up to what it holds on disk: a store's
// sizes are sums it computes (a default its schema declares once stands in every row),
// and a sparse file's length is mostly holes.
TEST(BuildDetail, SpaceNeededFollowsTheSourcesAboveAFloor) {
  // Worked sums: the large home gives 20 + 30 MiB with -5 counted as 0; the state.db sessions
  // claim 2048 MiB but the file holds 1 MiB, so 1 + 20 = 21 MiB; two quarter-MiB sessions make 0.5
  // MiB, under 1 MiB, so 20.5 MiB, written 41 << 19; the 40 MiB sparse file holds little on disk,
  // so the 16 MiB floor applies. The "/c" paths are no files and count as listed.
  const fs::TempDir dir("lirn-sources-");
  const std::string store = dir / "state.db";
  fs::write_file(store, std::string(1 << 20, 'x'));
  const std::string sparse = dir / "sparse.jsonl";
  fs::write_file(sparse, "{}\n");
  stdfs::resize_file(sparse, uint64_t{40} << 20);
  constexpr int64_t kMiB = int64_t{1} << 20;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> refs;  // (path, listed size)
    uint64_t needed;
  } cases[] = {
      {"nothing", {}, uint64_t{16} << 20},
      {"a small home", {{"/c/0", 1000}, {"/c/1", 2000}}, uint64_t{16} << 20},
      {"a large home", {{"/c/0", 20 * kMiB}, {"/c/1", 30 * kMiB}, {"/c/2", -5}}, uint64_t{50} << 20},
      {"a store's claims", {{store + "#a", 1024 * kMiB}, {store + "#b", 1024 * kMiB}, {"/c/0", 20 * kMiB}},
       uint64_t{21} << 20},
      {"what a store holds", {{store + "#a", kMiB / 4}, {store + "#b", kMiB / 4}, {"/c/0", 20 * kMiB}},
       (uint64_t{41} << 19)},
      {"a sparse file", {{sparse, 40 * kMiB}}, uint64_t{16} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = std::make_unique<scan_test::FakeAdapter>(AgentId::Codex, std::vector<std::string>{"/c"});
    for (size_t i = 0; i < c.refs.size(); ++i) adapter->add(std::to_string(i), c.refs[i].first, 1, c.refs[i].second);
    std::vector<AdapterPtr> adapters;
    adapters.push_back(std::move(adapter));
    EXPECT_EQ(build_detail::space_needed(adapters), c.needed);
  }
}

// Creates the index, as another program would, when the scan starts.
class RacingProgram final : public ScanEvents {
 public:
  explicit RacingProgram(std::string index) : index_(std::move(index)) {}
  // On the first progress event the index appears under its name, so the build's placing step
  // finds it taken.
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
  // put_in_place finds the name taken, so none is returned, the other file is untouched and the
  // staging file is removed.
  EXPECT_FALSE(build_index(index_, racer));
  EXPECT_EQ(fs::read_file(index_), "made meanwhile");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"lirn.db"});
}

TEST_F(BuildIndex, AFailedBuildLeavesNothing) {
  fs::write_file(dir_ / "plain-file", "x");
  // A plain file stands where the index folder should be, so creating the folder fails before any
  // staging file exists.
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
  // An index already at the path makes put_in_place return before companions are touched, so its
  // "-wal" stays.
  EXPECT_EQ(build_detail::put_in_place(dir / "staging", dir / "index"), build_detail::Placed::AlreadyExists);
  EXPECT_EQ(fs::read_file(dir / "index"), "existing");
  EXPECT_EQ(fs::read_file(dir / "index-wal"), "existing wal");  // belongs to the existing index

  // No process holds these companions, so the lock in the "-shm" is granted and both are removed
  // before the link.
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
  // The reader's open transaction pins an older snapshot, so a TRUNCATE checkpoint cannot finish
  // and reports busy, which checkpoint_fully turns into an Error.
  reader.exec("BEGIN");
  auto read = reader.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(read.step());
  writer.exec("INSERT INTO t VALUES (2);");
  EXPECT_THROW(build_detail::checkpoint_fully(db), Error);

  // Dropping the statement and ending the transaction lets the checkpoint finish once both
  // connections are closed.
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
