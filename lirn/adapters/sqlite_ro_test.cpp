#include "lirn/adapters/sqlite_ro.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

// Points TMPDIR at a fresh folder for the test, so temporary copies can be seen.
class SqliteRoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  std::string copy_dir(const std::string& tag) const {
    return tmp_ / ("lirn-" + tag + "-" + std::to_string(::getpid()));
  }

  static void make_db(const std::string& path, const std::string& sql) {
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    conn.exec(sql);
  }
  static int64_t count_rows(SqliteRo& ro) {
    auto stmt = ro.conn.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(stmt.step());
    return stmt.int64(0);
  }

  fs::TempDir tmp_{"lirn-tmpdir-"};
  fs::TempDir store_{"lirn-store-"};
  std::optional<std::string> old_tmp_;
};

TEST_F(SqliteRoTest, NotAFileGivesNothingAndMakesNoCopy) {
  EXPECT_FALSE(open_sqlite_ro(store_.path(), "t"));
  EXPECT_FALSE(open_sqlite_ro(store_ / "missing.db", "t"));
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(SqliteRoTest, ReadsAHealthyStoreInPlace) {
  const std::string db = store_ / "a.db";
  make_db(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  auto ro = open_sqlite_ro(db, "t");
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->temp);
  EXPECT_EQ(count_rows(*ro), 2);
  EXPECT_THROW(ro->conn.exec("INSERT INTO t VALUES (3)"), Error);
  EXPECT_TRUE(tmp_entries().empty());
}

// A WAL store whose shared-memory file cannot be made in place (here a dangling link
// stands in its way, as an unwritable folder would) is read through a copy that still sees the rows only the WAL holds.
TEST_F(SqliteRoTest, FallsBackToAPrivateCopyThatSeesTheWal) {
  const std::string db = store_ / "w.db";
  auto writer = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  ASSERT_TRUE(fs::file_info(db + "-wal"));
  // Keep the WAL as it is: closing the writer would checkpoint and delete it.
  const std::string saved = store_ / "saved";
  stdfs::create_directory(saved);
  for (const char* f : {"w.db", "w.db-wal"}) stdfs::copy_file(store_ / f, fs::join(saved, f));
  writer.close();
  for (const char* f : {"w.db", "w.db-wal"}) {
    stdfs::copy_file(fs::join(saved, f), store_ / f, stdfs::copy_options::overwrite_existing);
  }
  std::error_code ec;
  stdfs::remove(db + "-shm", ec);
  stdfs::create_symlink(store_ / "nowhere/shm", db + "-shm");

  {
    auto ro = open_sqlite_ro(db, "wal-store");
    ASSERT_TRUE(ro);
    ASSERT_TRUE(ro->temp);
    EXPECT_EQ(ro->temp->dir(), copy_dir("wal-store"));
    struct stat st {};
    ASSERT_EQ(::stat(ro->temp->dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(count_rows(*ro), 1);
  }
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_TRUE(stdfs::is_symlink(db + "-shm"));  // the store itself is untouched
  EXPECT_FALSE(stdfs::exists(store_ / "nowhere"));
}

TEST_F(SqliteRoTest, NonDatabaseOpensAsACopyWhoseQueriesFail) {
  const std::string db = store_ / "junk.db";
  fs::write_file(db, std::string(4096, 'x'));
  {
    auto ro = open_sqlite_ro(db, "junk");
    ASSERT_TRUE(ro);
    ASSERT_TRUE(ro->temp);
    EXPECT_TRUE(stdfs::exists(fs::join(ro->temp->dir(), "db.sqlite")));
    EXPECT_THROW(ro->conn.prepare("SELECT count(*) FROM t"), Error);
  }
  EXPECT_TRUE(tmp_entries().empty());
}

// The copy folder's name is predictable: one that someone else could reach is refused
// and left alone rather than filled with a copy of the store.
TEST_F(SqliteRoTest, RefusesAnOpenCopyFolderLeftInTheWay) {
  const std::string db = store_ / "junk.db";
  fs::write_file(db, "not sqlite");
  const std::string dir = copy_dir("junk");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(open_sqlite_ro(db, "junk"));
  EXPECT_TRUE(stdfs::is_directory(dir));
  EXPECT_FALSE(stdfs::exists(fs::join(dir, "db.sqlite")));

  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);  // a private folder of ours is reused,
  fs::write_file(fs::join(dir, "db.sqlite-wal"), "stale");  // without what was left in it
  {
    auto ro = open_sqlite_ro(db, "junk");
    ASSERT_TRUE(ro);
    EXPECT_FALSE(stdfs::exists(fs::join(dir, "db.sqlite-wal")));
  }
  EXPECT_FALSE(open_sqlite_ro(db, "a/b"));
}

TEST_F(SqliteRoTest, CacheStampFollowsTheWal) {
  const std::string db = store_ / "s.db";
  EXPECT_EQ(db_cache_stamp(db), 0);
  fs::write_file(db, "x");
  fs::set_mtime_ms(db, 5000);
  EXPECT_EQ(db_cache_stamp(db), 5000);
  fs::write_file(db + "-wal", "x");
  fs::set_mtime_ms(db + "-wal", 9000);
  EXPECT_EQ(db_cache_stamp(db), 9000);
  fs::write_file(db + "-shm", "x");
  fs::set_mtime_ms(db + "-shm", 20000);
  EXPECT_EQ(db_cache_stamp(db), 9000);
  stdfs::remove(db);
  EXPECT_EQ(db_cache_stamp(db), 9000);
}

TEST(MtimeCacheTest, BuildsOncePerStampAndKeepsTheLastGoodValue) {
  MtimeCache<std::vector<int>> cache;
  int builds = 0;
  const auto ok = [&](int v) {
    return [&builds, v]() -> std::optional<std::vector<int>> {
      ++builds;
      return std::vector<int>{v};
    };
  };
  const auto fail = [&]() -> std::optional<std::vector<int>> {
    ++builds;
    return std::nullopt;
  };
  const auto throws = [&]() -> std::optional<std::vector<int>> {
    ++builds;
    throw Error("no such table: threads");
  };

  EXPECT_EQ(cache.get_or_try_build(1, ok(7)), std::vector<int>{7});
  EXPECT_EQ(cache.get_or_try_build(1, ok(8)), std::vector<int>{7});
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(cache.get_or_try_build(2, ok(9)), std::vector<int>{9});
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(cache.get_or_try_build(3, fail), std::nullopt);
  EXPECT_EQ(cache.get_or_try_build(3, throws), std::nullopt);
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(cache.get_or_try_build(2, ok(10)), std::vector<int>{9});  // old entry kept
  EXPECT_EQ(builds, 4);
}

}  // namespace
}  // namespace lirn
