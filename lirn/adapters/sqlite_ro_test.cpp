#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/confined_reads.hpp"
#include "lirn/adapters/time.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/sqlite_ro_testing.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "tests/support/holding_child.hpp"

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

  std::vector<std::string> tmp_entries() const { return tmp_entries_of(""); }
  // The names in `rel` inside the temporary folder.
  std::vector<std::string> tmp_entries_of(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tmp_ / rel)) out.push_back(e.path().filename().string());
    return out;
  }
  // Whether `dir` is a copy folder of `tag`: directly in the temporary folder, named
  // "lirn-<tag>-<pid>-" and six more characters, readable by this user alone.
  bool is_copy_dir(const std::string& dir, const std::string& tag) const {
    const std::string prefix = tmp_ / fmt::format("lirn-{}-{}-", tag, ::getpid());
    struct stat st {};
    return dir.size() == prefix.size() + 6 && dir.starts_with(prefix) && ::stat(dir.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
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

  // The store "w.db" in store_, whose one row of t only its WAL holds, without its
  // shared-memory file; its path.
  std::string wal_store_without_shm() const {
    const std::string db = store_ / "w.db";
    auto writer = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
    writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    EXPECT_TRUE(fs::file_info(db + "-wal"));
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
    return db;
  }

  fs::TempDir tmp_{"lirn-tmpdir-"};
  fs::TempDir store_{"lirn-store-"};
  std::optional<std::string> old_tmp_;
};

TEST_F(SqliteRoTest, NotAFileGivesNothingAndMakesNoCopy) {
  EXPECT_THROW(open_store_ro(store_.path(), "t"), Error);
  EXPECT_FALSE(open_store_ro(store_ / "missing.db", "t"));
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(SqliteRoTest, ReadsAHealthyStoreInPlace) {
  const std::string db = store_ / "a.db";
  make_db(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  auto ro = open_store_ro(db, "t");
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->temp);
  EXPECT_EQ(count_rows(*ro), 2);
  EXPECT_THROW(ro->conn.exec("INSERT INTO t VALUES (3)"), Error);
  EXPECT_TRUE(tmp_entries().empty());
}

// A WAL store whose shared-memory file cannot be made in place (here a dangling link
// stands in its way, as an unwritable folder would) is read through a copy that still sees the rows only the WAL holds.
TEST_F(SqliteRoTest, FallsBackToAPrivateCopyThatSeesTheWal) {
  const std::string db = wal_store_without_shm();
  stdfs::create_symlink(store_ / "nowhere/shm", db + "-shm");

  {
    auto ro = open_store_ro(db, "wal-store");
    ASSERT_TRUE(ro);
    ASSERT_TRUE(ro->temp);
    EXPECT_TRUE(is_copy_dir(ro->temp->dir(), "wal-store")) << ro->temp->dir();
    EXPECT_EQ(count_rows(*ro), 1);
  }
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_TRUE(stdfs::is_symlink(db + "-shm"));  // the store itself is untouched
  EXPECT_FALSE(stdfs::exists(store_ / "nowhere"));
}

// Read as a mirror's store, a WAL store whose shared-memory file has another name (a
// file of the user's linked in, a hard-link backup's) is read through a copy: SQLite
// would write that file in place.
TEST_F(SqliteRoTest, AMirrorsSharedMemoryFileWithOtherLinksIsNotWritten) {
  const std::string db = wal_store_without_shm();
  const std::string notes = store_ / "user/notes.txt";
  fs::write_file(notes, std::string(40000, 'n'));
  stdfs::create_hard_link(notes, db + "-shm");

  {
    const ConfinedReads scope(store_.path());
    auto ro = open_store_ro(db, "wal-store");
    ASSERT_TRUE(ro);
    EXPECT_TRUE(ro->temp);
    EXPECT_EQ(count_rows(*ro), 1);
  }
  EXPECT_EQ(fs::read_file(notes), std::string(40000, 'n'));
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(SqliteRoTest, NonDatabaseOpensAsACopyWhoseQueriesFail) {
  const std::string db = store_ / "junk.db";
  fs::write_file(db, std::string(4096, 'x'));
  {
    auto ro = open_store_ro(db, "junk");
    ASSERT_TRUE(ro);
    ASSERT_TRUE(ro->temp);
    EXPECT_TRUE(stdfs::exists(fs::join(ro->temp->dir(), "db.sqlite")));
    EXPECT_THROW(ro->conn.prepare("SELECT count(*) FROM t"), Error);
  }
  EXPECT_TRUE(tmp_entries().empty());
}

// Each copy has a folder of its own: two copies at once never share one, and a folder
// someone left under a likely name is neither used nor touched.
TEST_F(SqliteRoTest, EachCopyHasItsOwnFolder) {
  const std::string db = store_ / "junk.db";
  fs::write_file(db, "not sqlite");
  const std::string planted = tmp_ / ("lirn-junk-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  fs::write_file(fs::join(planted, "db.sqlite-wal"), "stale");
  {
    auto first = open_store_ro(db, "junk");
    auto second = open_store_ro(db, "junk");
    ASSERT_TRUE(first && first->temp && second && second->temp);
    EXPECT_NE(first->temp->dir(), second->temp->dir());
    EXPECT_TRUE(is_copy_dir(first->temp->dir(), "junk"));
    EXPECT_TRUE(is_copy_dir(second->temp->dir(), "junk"));
    EXPECT_FALSE(stdfs::exists(fs::join(first->temp->dir(), "db.sqlite-wal")));
  }
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{stdfs::path(planted).filename().string()});
  EXPECT_EQ(fs::read_file(fs::join(planted, "db.sqlite-wal")), "stale");
  EXPECT_THROW(open_store_ro(db, "a/b"), Error);
}

// The sweep removes the copies that processes killed while they read them left behind,
// and only those: a live process's copy stays (also one whose process id the name gives
// wrongly, while another process holds its lock), nothing is followed through a link,
// and a folder that holds anything but a copy's own files, or is not named, owned and
// made as a copy is, stays whole. A user's folders of a like name used to lose their
// files (and a folder with a folder inside its files but not the folder).
TEST_F(SqliteRoTest, CopiesOfDeadProcessesGoTheRestStays) {
  const std::string junk = store_ / "junk.db";
  fs::write_file(junk, "not sqlite");
  const auto copy_and_hold = testing::store_copy_holder(junk, "hermes");
  testing::HoldingChild killed(copy_and_hold);
  testing::HoldingChild live(copy_and_hold);
  const auto mine = open_store_ro(junk, "hermes");
  ASSERT_TRUE(mine && mine->temp);
  const std::vector<std::string> copies = tmp_entries();
  ASSERT_EQ(copies.size(), 3u);
  const auto copy_of = [&copies](pid_t pid) {
    for (const auto& name : copies) {
      if (name.starts_with(fmt::format("lirn-hermes-{}-", pid))) return name;
    }
    return std::string("none");
  };
  const std::string killed_copy = copy_of(killed.pid());
  killed.kill();

  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // A folder as a copy leaves it, or as someone made it under a like name: its files
  // (a name ending in "/" is a folder), made private unless `mode` says otherwise.
  const auto plant = [&](const std::string& name, const std::vector<std::string>& files, mode_t mode = 0700) {
    const std::string dir = tmp_ / name;
    stdfs::create_directory(dir);
    for (const std::string& file : files) {
      if (file.ends_with('/')) {
        stdfs::create_directories(fs::join(dir, file));
      } else {
        fs::write_file(fs::join(dir, file), "x");
      }
    }
    ::chmod(dir.c_str(), mode);
    return dir;
  };
  const auto planted = [&](const std::string& suffix) { return fmt::format("lirn-hermes-{}-{}", dead, suffix); };
  const std::vector<std::string> gone = {
      plant(planted("Whole1"), {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "db.sqlite-journal"}),
      plant(planted("Empty1"), {}),  // killed before the copy was made
      plant(fmt::format("lirn-grok-worktrees-{}-Grok12", dead), {"db.sqlite"}),
  };
  const std::string elsewhere = store_ / "elsewhere";
  stdfs::create_directory(elsewhere);
  fs::write_file(fs::join(elsewhere, "db.sqlite"), "kept");
  stdfs::create_directory_symlink(elsewhere, tmp_ / planted("Linked"));
  const std::string linked_file = plant(planted("LnFile"), {"db.sqlite-wal"});
  stdfs::create_symlink(fs::join(elsewhere, "db.sqlite"), fs::join(linked_file, "db.sqlite"));
  const std::string piped = plant(planted("Piped1"), {"db.sqlite"});
  ASSERT_EQ(::mkfifo(fs::join(piped, "db.sqlite-wal").c_str(), 0600), 0);
  fs::write_file(tmp_ / planted("AFile1"), "x");
  const std::string locked_dir = plant(planted("Locked"), {"db.sqlite"});
  testing::HoldingChild locker([&locked_dir] {
    const int fd = ::open(locked_dir.c_str(), O_RDONLY | O_DIRECTORY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  // Each stays with exactly what it holds.
  const std::vector<std::pair<std::string, std::vector<std::string>>> kept = {
      {plant(planted("Nested"), {"db.sqlite", "inner/"}), {"db.sqlite", "inner"}},
      {plant(planted("Notes1"), {"db.sqlite", "todo.txt"}), {"db.sqlite", "todo.txt"}},
      {plant(planted("Open77"), {"db.sqlite"}, 0755), {"db.sqlite"}},
      {plant(fmt::format("lirn-notes-{}-Abc123", dead), {"todo.txt", "drafts/a.txt"}), {"drafts", "todo.txt"}},
      {plant(fmt::format("lirn-junk-{}-Abc123", dead), {"db.sqlite"}), {"db.sqlite"}},
      {plant(fmt::format("lirn-hermes-0{}-Abc123", dead), {"db.sqlite"}), {"db.sqlite"}},
      {plant("lirn-bug-1234-repro1", {"steps.md"}), {"steps.md"}},
      {plant("lirn-hermes-AbCdEf", {"db.sqlite"}), {"db.sqlite"}},
      {plant("lirn--1-AbCdEf", {"db.sqlite"}), {"db.sqlite"}},
      {plant("lirn-hermes-1x-AbCdEf", {"db.sqlite"}), {"db.sqlite"}},
      {plant("lirn-hermes-12-AbCd", {"db.sqlite"}), {"db.sqlite"}},
      {linked_file, {"db.sqlite", "db.sqlite-wal"}},
      {piped, {"db.sqlite", "db.sqlite-wal"}},
      {locked_dir, {"db.sqlite"}},
  };
  // Another user's file in a folder of ours, where this test may make one.
  std::optional<std::string> foreign;
  if (::geteuid() == 0) {
    foreign = plant(planted("Theirs"), {"db.sqlite"});
    ASSERT_EQ(::chown(fs::join(*foreign, "db.sqlite").c_str(), 65534, 65534), 0);
  }

  remove_dead_copies();

  EXPECT_FALSE(stdfs::exists(tmp_ / killed_copy));
  for (const std::string& dir : gone) EXPECT_FALSE(stdfs::exists(dir)) << dir;
  for (const auto& [dir, files] : kept) {
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, files) << dir;
  }
  if (foreign) {
    EXPECT_TRUE(stdfs::exists(fs::join(*foreign, "db.sqlite")));
  }
  EXPECT_TRUE(stdfs::is_symlink(tmp_ / planted("Linked")));
  EXPECT_TRUE(stdfs::is_regular_file(tmp_ / planted("AFile1")));
  EXPECT_EQ(fs::read_file(fs::join(elsewhere, "db.sqlite")), "kept");
  EXPECT_EQ(tmp_entries_of(copy_of(live.pid())), std::vector<std::string>{"db.sqlite"});
  EXPECT_EQ(tmp_entries_of(copy_of(::getpid())), std::vector<std::string>{"db.sqlite"});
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

std::string open_error(const std::string& path) {
  try {
    return open_store_ro(path, "t") ? "opened" : "absent";
  } catch (const Error& e) {
    return e.full();
  }
}

// Absent is nothing there; anything else that cannot be read says why, without waiting
// on a pipe.
TEST_F(SqliteRoTest, OpenStoreSaysWhyAStoreThatIsThereCannotBeRead) {
  make_db(store_ / "ok.db", "CREATE TABLE t(x);");
  ASSERT_EQ(::mkfifo((store_ / "pipe.db").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere.db", (store_ / "dangling.db").c_str()), 0);
  make_db(store_ / "closed.db", "CREATE TABLE t(x);");
  ASSERT_EQ(::chmod((store_ / "closed.db").c_str(), 0), 0);
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"ok.db", "opened"},
      {"missing.db", "absent"},
      {"dangling.db", "absent"},
      {"missing/x.db", "absent"},
      {"ok.db/x.db", "absent"},
      {".", "not a regular file"},
      {"pipe.db", "not a regular file"},
      {"closed.db", ::geteuid() == 0 ? "opened" : "Permission denied"},  // permissions do not bind root
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(store_ / c.name), c.want) << c.name;
  EXPECT_TRUE(tmp_entries().empty());
}

// The fault this mends: 30 sessions of a locked store cost a busy wait and a copy each.
TEST_F(SqliteRoTest, ALockedStoreCostsOneBusyWaitPerScan) {
  const std::string db = store_ / "locked.db";
  make_db(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  constexpr int kWaitMs = 1000;
  StoreHandles handles("locked", {.busy_timeout_ms = kWaitMs});
  {
    std::optional<testing::StoreLock> lock(std::in_place, db);
    handles.begin_scan();
    const testing::Stopwatch watch;
    for (int i = 0; i < 30; ++i) {
      auto lease = handles.lease(db);
      ASSERT_TRUE(lease);
      EXPECT_TRUE(lease->copied());
      auto stmt = lease->conn().prepare("SELECT count(*) FROM t");
      ASSERT_TRUE(stmt.step());
      EXPECT_EQ(stmt.int64(0), 2);
    }
    EXPECT_GE(watch.ms(), kWaitMs * 9 / 10);
    EXPECT_LT(watch.ms(), 2 * kWaitMs);
    EXPECT_EQ(tmp_entries().size(), 1u);
    lock.reset();
    EXPECT_TRUE(handles.lease(db)->copied());  // the copy serves the rest of the scan
    handles.end_scan();
  }
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_FALSE(handles.lease(db)->copied());  // outside a scan the store is opened afresh
}

// A scan begun within another goes on with it: a build's estimate and its scan wait out
// a lock and copy the store once between them.
TEST_F(SqliteRoTest, AScanBegunWithinAnotherGoesOnWithIt) {
  const std::string db = store_ / "locked.db";
  make_db(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  StoreHandles handles("locked", {.busy_timeout_ms = 50});
  const testing::StoreLock lock(db);
  handles.begin_scan();
  EXPECT_TRUE(handles.lease(db)->copied());
  const auto copy = tmp_entries();
  ASSERT_EQ(copy.size(), 1u);
  handles.begin_scan();
  EXPECT_TRUE(handles.lease(db)->copied());
  EXPECT_EQ(tmp_entries(), copy);
  handles.end_scan();
  EXPECT_NE(handles.scan(), 0u);
  EXPECT_TRUE(handles.lease(db)->copied());
  EXPECT_EQ(tmp_entries(), copy);
  handles.end_scan();
  EXPECT_EQ(handles.scan(), 0u);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(SqliteRoTest, AScanKeepsWhatItFoundOutAboutAStore) {
  const std::string pipe = store_ / "pipe.db";
  const std::string later = store_ / "later.db";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  StoreHandles handles("t");
  handles.begin_scan();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(handles.lease(pipe), Error);
    EXPECT_FALSE(handles.lease(later));
    if (i == 0) make_db(later, "CREATE TABLE t(x);");  // appears mid-scan
  }
  handles.end_scan();
  EXPECT_TRUE(handles.lease(later));
}

// The error text of what `read` does with the store at `db`, read under the scan's
// bounds and `stop`; "" when it succeeds.
template <class Read>
std::string bounded_read_error(const std::string& db, Read&& read, StopCheck stop = {},
                               std::vector<std::string> tables = {}) {
  StoreHandles handles("t", {}, std::move(tables));
  handles.begin_scan(std::move(stop));
  try {
    auto lease = handles.lease(db);
    if (!lease) return "absent";
    lease->read(read);
  } catch (const Error& e) {
    handles.end_scan();
    return e.full();
  }
  handles.end_scan();
  return "";
}

const auto kEndless = [](sql::Connection& conn) {
  conn.prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c").step();
};

// What stands in the place of a table the caller reads is refused when it is anything
// but a table; elsewhere in the store it is left alone, but no view is ever expanded.
TEST_F(SqliteRoTest, OnlyATableIsReadWhereTheCallerReadsOne) {
  const struct {
    const char* what;
    const char* sql;
    const char* want;
  } cases[] = {
      {"a table", "CREATE TABLE t(x); INSERT INTO t VALUES (1);", ""},
      {"a view", "CREATE TABLE r(x); CREATE VIEW t AS SELECT x FROM r;", "\"t\" is a view, not a table"},
      {"a view named in other letters", "CREATE TABLE r(x); CREATE VIEW T AS SELECT x FROM r;",
       "\"t\" is a view, not a table"},
      {"an endless view",
       "CREATE VIEW t AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c;",
       "\"t\" is a view, not a table"},
      {"a virtual table", "CREATE VIRTUAL TABLE t USING fts5(x);", "\"t\" is a virtual table, not a table"},
      {"a view elsewhere", "CREATE TABLE t(x); CREATE VIEW v AS SELECT x FROM t;", ""},
      {"nothing", "CREATE TABLE r(x);", ""},
  };
  const auto count = [](sql::Connection& conn) {
    auto st = conn.prepare("SELECT count(*) FROM t");
    st.step();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = store_ / (std::string(c.what) + ".db");
    make_db(db, c.sql);
    const std::string got = bounded_read_error(db, [](sql::Connection&) {}, {}, {"t"});
    EXPECT_EQ(got, c.want);
  }
  // A query that names a view anyway does not expand it.
  EXPECT_EQ(bounded_read_error(store_ / "a view elsewhere.db",
                               [](sql::Connection& conn) { conn.prepare("SELECT count(*) FROM v").step(); }),
            "access to view \"v\" prohibited");
  EXPECT_EQ(bounded_read_error(store_ / "a table.db", count, {}, {"t"}), "");
  EXPECT_TRUE(tmp_entries().empty());
}

// A schema row this SQLite cannot parse, as a newer SQLite writes them, costs only what
// it declares: the store is read as before under the same bounds (no view expanded, no
// column computed on read, nothing written), and is refused with why where the caller
// reads the table the row declares. A schema that cannot be read whole is no such row:
// a damaged page of it still makes the store unreadable, never a store with fewer tables.
TEST_F(SqliteRoTest, ASchemaRowThisSqliteCannotParseCostsOnlyItself) {
  const std::string base =
      "PRAGMA synchronous = OFF; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"
      "CREATE TABLE r(x); CREATE VIEW v AS SELECT x FROM r;"
      "CREATE TABLE c(id, w AS (id || id)); INSERT INTO c(id) VALUES ('a');"
      "CREATE TABLE s(a TEXT); CREATE INDEX t_big ON t(x);";
  const auto planted = [](const std::string& sql) {
    return "PRAGMA writable_schema = ON;" + sql + "PRAGMA writable_schema = OFF;";
  };
  const std::string version = sqlite3_libversion();
  const struct {
    const char* what;
    std::string sql;
    std::string want;  // what the caller reading "t" is told; "" for every row read
  } cases[] = {
      {"a view of a newer syntax",
       planted("INSERT INTO sqlite_schema VALUES ('view', 'v_agg', 'v_agg', 0, "
               "'CREATE VIEW v_agg AS SELECT string_agg(x, '','' ORDER BY x) FROM t');"),
       ""},
      {"a trigger with a digit separator",
       planted("INSERT INTO sqlite_schema VALUES ('trigger', 't_ins', 't', 0, "
               "'CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN SELECT 1_000; END');"),
       ""},
      {"a strict table of a type this SQLite lacks",
       planted("UPDATE sqlite_schema SET sql = 'CREATE TABLE s(a UINT8) STRICT' WHERE name = 's';"), ""},
      {"an index of a newer syntax on the table read",
       planted("UPDATE sqlite_schema SET sql = 'CREATE INDEX t_big ON t(x) WHERE x > 1_000' WHERE name = 't_big';"),
       ""},
      {"the table read, of a type this SQLite lacks",
       planted("UPDATE sqlite_schema SET sql = 'CREATE TABLE t(x UINT8) STRICT' WHERE name = 't';"),
       "\"t\" is declared in a form this SQLite (" + version + ") cannot read: unknown datatype for t.x: \"UINT8\""},
      {"a view of a newer syntax in the table's place",
       "DROP TABLE t;" + planted("INSERT INTO sqlite_schema VALUES ('view', 'T', 'T', 0, "
                                 "'CREATE VIEW T AS SELECT string_agg(x, '','' ORDER BY x) FROM r');"),
       "\"t\" is declared in a form this SQLite (" + version + ") cannot read: near \"ORDER\": syntax error"},
  };
  const auto count = [](sql::Connection& conn) {
    auto st = conn.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 2);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = store_ / (std::string(c.what) + ".db");
    make_db(db, base + c.sql);
    const std::string bytes = fs::read_file(db);
    EXPECT_EQ(bounded_read_error(db, count, {}, {"t"}), c.want);
    if (!c.want.empty()) continue;
    EXPECT_EQ(bounded_read_error(db, [](sql::Connection& conn) { conn.prepare("SELECT count(*) FROM v").step(); }),
              "access to view \"v\" prohibited");
    EXPECT_EQ(bounded_read_error(db, [](sql::Connection& conn) { conn.prepare("SELECT w FROM c").step(); }),
              "\"c\".\"w\" is computed on read, not stored");
    {
      auto ro = open_store_ro(db, "t", {}, {"t"});
      ASSERT_TRUE(ro);
      EXPECT_FALSE(ro->temp);
      EXPECT_THROW(ro->conn.exec("INSERT INTO t VALUES (3)"), Error);
      EXPECT_THROW(ro->conn.exec("DELETE FROM sqlite_schema WHERE name = 's'"), Error);
      auto st = ro->conn.prepare("PRAGMA writable_schema");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.int64(0), 0);
    }
    EXPECT_EQ(fs::read_file(db), bytes);
  }

  // A damaged page of the schema's rows, after the one that declares "t".
  const std::string damaged = store_ / "damaged schema.db";
  std::string tables = "BEGIN; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);";
  for (int i = 0; i < 200; ++i) tables += fmt::format("CREATE TABLE filler_{0}(a, b, c); ", i);
  tables += "CREATE TABLE last_one(marked_column_name_to_find); COMMIT;";
  make_db(damaged, tables);
  size_t page_size = 0;
  {
    auto conn = sql::Connection::open(damaged, sql::OpenMode::ReadOnly);
    auto st = conn.prepare("PRAGMA page_size");
    ASSERT_TRUE(st.step());
    page_size = static_cast<size_t>(st.int64(0));
  }
  std::string file = fs::read_file(damaged);
  const size_t mark = file.find("marked_column_name_to_find");
  ASSERT_NE(mark, std::string::npos);
  ASSERT_GT(mark / page_size, 1u) << "not on the schema's first page";
  file.replace(mark / page_size * page_size, page_size, page_size, 'x');
  fs::write_file(damaged, file);
  EXPECT_EQ(bounded_read_error(damaged, count, {}, {"t"}), "database disk image is malformed");
  EXPECT_TRUE(tmp_entries().empty());
}

// A read ends once it has taken more steps than a store of its size needs, once it holds
// more temporary files than that, once its rows give more bytes than the store could
// hold, once it would take a column computed on read, or once the scan is told to stop;
// each says which. A large value the store really holds is read like any other.
TEST_F(SqliteRoTest, EveryReadOfAStoreEndsWithinItsBounds) {
  const std::string db = store_ / "small.db";
  make_db(db, "CREATE TABLE t(id, v); INSERT INTO t VALUES ('a', 'short');");
  const int64_t small = static_cast<int64_t>(stdfs::file_size(db));
  const std::string large = store_ / "large.db";
  make_db(large, "CREATE TABLE t(id, v); INSERT INTO t VALUES ('a', 'short'), ('b', printf('%.*c', 68000000, 'x'));");
  const std::string computed = store_ / "computed.db";
  make_db(computed,
          "CREATE TABLE t(id, v AS (printf('%.*c', 60000000, 'x')) VIRTUAL, w AS (id || id) STORED);"
          "INSERT INTO t(id) VALUES ('a'), ('b');");
  const auto sorted_megabytes = [](sql::Connection& conn) {
    // Two hundred rows of a megabyte each, sorted: far more than the store could ever need.
    auto st = conn.prepare(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
        "SELECT v FROM (SELECT x, printf('%.*c', 1000000, 'x') AS v FROM c) ORDER BY x DESC");
    while (st.step()) {
    }
  };
  const auto megabytes = [](sql::Connection& conn) {
    auto st = conn.prepare(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
        "SELECT printf('%.*c', 1000000, 'x') FROM c");
    while (st.step()) {
    }
  };
  const auto column = [](const char* sql, int64_t want) {
    return [sql, want](sql::Connection& conn) {
      auto st = conn.prepare(sql);
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.int64(0), want);
    };
  };
  int asked = 0;
  const struct {
    const char* what;
    std::string db;
    std::function<void(sql::Connection&)> read;
    StopCheck stop;
    std::string want;
  } cases[] = {
      {"endless", db, kEndless, {},
       fmt::format("reading it took more than {} steps, more than any store of {} needs", store_step_budget(small),
                   fs::size_text(static_cast<uint64_t>(small)))},
      {"temporary files", db, sorted_megabytes, {},
       fmt::format("reading it needed more than {} of temporary files, more than any store of {} needs",
                   fs::size_text(static_cast<uint64_t>(store_temp_budget(small))),
                   fs::size_text(static_cast<uint64_t>(small)))},
      {"values the store cannot hold", db, megabytes, {},
       fmt::format("reading it gave more than {} of values, more than any store of {} holds",
                   fs::size_text(static_cast<uint64_t>(store_value_budget(small))),
                   fs::size_text(static_cast<uint64_t>(small)))},
      {"a value larger than 64 MiB", large, column("SELECT sum(length(v)) FROM t", 68000005), {}, ""},
      {"the value itself", large, column("SELECT length(v) FROM t WHERE id = 'b'", 68000000), {}, ""},
      {"a column computed on read", computed, column("SELECT sum(length(v)) FROM t", 120000000), {},
       "\"t\".\"v\" is computed on read, not stored"},
      {"the stored columns beside it", computed, column("SELECT count(*) FROM t WHERE w = id || id", 2), {}, ""},
      {"stopped", db, kEndless, [&asked] { return ++asked > 10; }, "the read was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bounded_read_error(c.db, c.read, c.stop), c.want);
  }
  EXPECT_TRUE(tmp_entries().empty());
}

// length() gives what SQLite's own gives, and the bytes it measures count as values the
// read returns: a default a store declares once, which every row without the column
// reads as its own, cannot make a store's listing measure more than the store could hold.
TEST_F(SqliteRoTest, WhatLengthMeasuresCountsAsAValueRead) {
  const std::string odd = store_ / "odd.db";
  make_db(odd,
          "CREATE TABLE t(k INTEGER, v);"
          "INSERT INTO t VALUES (1, 'abc'), (2, 'a\u00e9\u20ac\U0001F600'), (3, CAST(x'80' AS TEXT)),"
          "  (4, CAST(x'41808042' AS TEXT)), (5, CAST(x'C3A9A9A9' AS TEXT)), (6, CAST(x'61006263' AS TEXT)),"
          "  (7, CAST(x'F0' AS TEXT)), (8, x'000102'), (9, 12345), (10, -1.5), (11, NULL), (12, '');");
  const auto lengths = [](sql::Connection& conn) {
    auto st = conn.prepare("SELECT group_concat(k || ':' || coalesce(length(v), 'null'), ' ') FROM t");
    return st.step() ? st.text(0) : "";
  };
  auto direct = sql::Connection::open(odd, sql::OpenMode::ReadOnly);
  const std::string own = lengths(direct);
  StoreHandles handles("t");
  EXPECT_EQ(handles.lease(odd)->read(lengths), own);

  const std::string declared = store_ / "declared.db";
  make_db(declared,
          "CREATE TABLE t(id);"
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) INSERT INTO t SELECT x FROM c;"
          "ALTER TABLE t ADD COLUMN v TEXT DEFAULT '" + std::string(1 << 20, 'x') + "';");
  const int64_t held = static_cast<int64_t>(stdfs::file_size(declared));
  const auto column = [](const char* sql) {
    return [sql](sql::Connection& conn) {
      auto st = conn.prepare(sql);
      ASSERT_TRUE(st.step());
    };
  };
  EXPECT_EQ(bounded_read_error(declared, column("SELECT sum(length(v)) FROM t")),
            fmt::format("reading it gave more than {} of values, more than any store of {} holds",
                        fs::size_text(static_cast<uint64_t>(store_value_budget(held))),
                        fs::size_text(static_cast<uint64_t>(held))));
  EXPECT_EQ(bounded_read_error(declared, column("SELECT length(v) FROM t WHERE id = 1")), "");
}

// A reader that goes on with what it had when a read failed still fails: a read cut
// short never passes for a whole one.
TEST_F(SqliteRoTest, AReadCutShortFailsEvenWhenItsReaderGoesOn) {
  const std::string db = store_ / "small.db";
  make_db(db, "CREATE TABLE t(id, v); INSERT INTO t VALUES ('a', 'short');");
  const auto keeps_going = [](sql::Connection& conn) {
    try {
      kEndless(conn);
    } catch (const std::exception&) {
      // a reader that keeps what it read so far
    }
  };
  EXPECT_THAT(bounded_read_error(db, keeps_going), ::testing::StartsWith("reading it took more than"));
}

// Every read of a store in one scan draws on one budget, so that a store cannot take
// more in many small reads than in one; outside a scan each read has its own.
TEST_F(SqliteRoTest, AScansReadsOfAStoreShareItsBudgets) {
  const std::string db = store_ / "small.db";
  make_db(db, "CREATE TABLE t(id, v); INSERT INTO t VALUES ('a', 'short');");
  const auto tenth_of_a_budget = [&db](sql::Connection& conn) {
    auto st = conn.prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
                           "SELECT count(*) FROM c");
    st.bind(1, store_step_budget(static_cast<int64_t>(stdfs::file_size(db))) / 60);
    ASSERT_TRUE(st.step());
  };
  StoreHandles handles("t");
  for (int i = 0; i < 30; ++i) {
    auto lease = handles.lease(db);
    ASSERT_TRUE(lease);
    EXPECT_NO_THROW(lease->read(tenth_of_a_budget)) << i;
  }
  handles.begin_scan();
  std::string error;
  int reads = 0;
  for (; reads < 30 && error.empty(); ++reads) {
    try {
      handles.lease(db)->read(tenth_of_a_budget);
    } catch (const Error& e) {
      error = e.what();
    }
  }
  EXPECT_THAT(error, ::testing::StartsWith("reading it took more than"));
  EXPECT_LT(reads, 20);
  // Once spent, the store gives no more in this scan, and a session's read says why: the
  // store opened.
  EXPECT_THROW(handles.lease(db), Error);
  for (int i = 0; i < 2; ++i) {
    try {
      (void)lease_or_throw(handles, db, "cannot open t store");
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("reading it took more than")) << e.full();
    }
  }
  handles.end_scan();
  EXPECT_NO_THROW(handles.lease(db)->read(tenth_of_a_budget));
}

// A scan told to stop does not wait out another program's lock on a store first.
TEST_F(SqliteRoTest, AStopEndsTheWaitForALock) {
  const std::string db = store_ / "locked.db";
  make_db(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const testing::StoreLock lock(db);
  StoreHandles handles("locked", {.busy_timeout_ms = 20000});
  const testing::Stopwatch watch;
  handles.begin_scan([&watch] { return watch.ms() > 200; });
  try {
    (void)handles.lease(db);
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "the read was stopped");
  }
  EXPECT_LT(watch.ms(), 5000);
  handles.end_scan();
  EXPECT_TRUE(tmp_entries().empty());
}

// A store another program locks after a scan opened it costs that scan one wait: the
// read that waits it out fails, and the scan's later reads of the store fail at once
// with why, instead of each waiting again (hours for a store of thousands of sessions).
// Outside a scan every read waits afresh.
TEST_F(SqliteRoTest, AStoreLockedMidScanCostsOneWait) {
  const std::string db = store_ / "locked-later.db";
  make_db(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const auto count = [](sql::Connection& conn) {
    auto st = conn.prepare("SELECT count(*) FROM t");
    return st.step() ? st.int64(0) : -1;
  };
  const std::string why = "another program kept it locked for more than 300 ms";
  StoreHandles handles("locked-later", {.busy_timeout_ms = 300});
  handles.begin_scan(nullptr);
  ASSERT_EQ(handles.lease(db)->read(count), 1);
  {
    const testing::StoreLock lock(db);
    const testing::Stopwatch waited;
    try {
      (void)handles.lease(db)->read(count);
      ADD_FAILURE() << "read through a lock";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), why);
    }
    EXPECT_GE(waited.ms(), 300);
    for (int i = 0; i < 3; ++i) {
      const testing::Stopwatch at_once;
      try {
        (void)handles.lease(db);
        ADD_FAILURE() << "leased after the lock was waited out";
      } catch (const BoundsSpent& e) {
        EXPECT_EQ(e.full(), why);
      }
      EXPECT_LT(at_once.ms(), 250) << "read " << i << " waited again";
    }
  }
  handles.end_scan();
  EXPECT_EQ(handles.lease(db)->read(count), 1) << "a later read tries the store again";
}

// Budgets come from the bytes a store really holds: a store made sparse to look 20 GiB
// large gets the budgets of its few pages, and a copy of it takes no more room than it.
TEST_F(SqliteRoTest, ASparseStoreBuysNoBudget) {
  const std::string db = store_ / "sparse.db";
  make_db(db, "CREATE TABLE t(id, v); INSERT INTO t VALUES ('a', 'short');");
  const int64_t pages = static_cast<int64_t>(stdfs::file_size(db));
  stdfs::resize_file(db, uint64_t{20} << 30);
  EXPECT_EQ(held_store_bytes(db, std::nullopt) / 4096, pages / 4096);
  EXPECT_EQ(held_store_bytes(db, pages), pages);
  EXPECT_EQ(bounded_read_error(db, kEndless),
            fmt::format("reading it took more than {} steps, more than any store of {} needs",
                        store_step_budget(pages), fs::size_text(static_cast<uint64_t>(pages))));

  // Read from a private copy while an agent holds it locked.
  StoreHandles handles("sparse", {.busy_timeout_ms = 10});
  const testing::StoreLock lock(db);
  auto lease = handles.lease(db);
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->copied());
  EXPECT_EQ(lease->read([](sql::Connection& conn) {
    auto st = conn.prepare("SELECT v FROM t");
    return st.step() ? st.text(0) : "";
  }),
            "short");
  const auto copies = tmp_entries();
  ASSERT_EQ(copies.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(fs::join(tmp_ / copies[0], "db.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{20} << 30);
  EXPECT_LT(int64_t{st.st_blocks} * 512, int64_t{1} << 20);
}

// A setting SQLite refuses fails the read rather than leaving it unbounded.
TEST_F(SqliteRoTest, ARefusedSettingFailsTheStoresRead) {
  StoreBounds bounds;
  auto conn = sql::Connection::open(":memory:", sql::OpenMode::ReadWriteCreate, bounds.vfs_name());
  conn.exec("BEGIN; CREATE TEMP TABLE t(x);");  // temporary storage cannot change inside a transaction
  try {
    bounds.apply(conn, 0);
    ADD_FAILURE() << "applied";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(),
              "SQLite would not keep its temporary tables in files for it: temporary storage cannot be changed from "
              "within a transaction");
  }
}

// Within a scan, a look-up of one session's rows by a column the store has no index on
// reads an indexed temporary copy of the table, so that reading every session takes
// time about linear in the store's size; the rows are the same, and a store that has the
// index, a listing, or a read outside a scan reads the table itself. A store whose
// planner statistics call its index useless has it searched all the same.
TEST_F(SqliteRoTest, ASessionLookUpWithoutAnIndexIsGivenOne) {
  const std::string plain = store_ / "plain.db";
  const std::string indexed = store_ / "indexed.db";
  const char* rows =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
      "INSERT INTO m(session_id, n, v) SELECT 's' || (x % 300), x, 'message ' || x FROM c;";
  make_db(plain, std::string("CREATE TABLE m(session_id TEXT, n INTEGER, v TEXT, w AS (v || v) VIRTUAL);") + rows);
  make_db(indexed, std::string("CREATE TABLE m(session_id TEXT, n INTEGER, v TEXT); CREATE INDEX m_s ON m(session_id);") +
                       rows);
  // Statistics from when the store held one row say the index is of no use.
  const std::string stale = store_ / "stale.db";
  make_db(stale, std::string("CREATE TABLE m(session_id TEXT, n INTEGER, v TEXT); CREATE INDEX m_s ON m(session_id);"
                             "INSERT INTO m VALUES ('s0', 0, 'first'); ANALYZE;") +
                     rows);
  const auto plan = [](sql::Connection& conn) {
    auto st = conn.prepare("EXPLAIN QUERY PLAN SELECT v FROM m WHERE session_id = 's7'");
    std::string out;
    while (st.step()) out += st.text(3);
    return out;
  };
  const auto session = [](sql::Connection& conn) {
    auto st = conn.prepare("SELECT group_concat(n) FROM (SELECT n FROM m WHERE session_id = 's7' ORDER BY n)");
    return st.step() ? st.text(0) : "";
  };
  auto direct = sql::Connection::open(plain, sql::OpenMode::ReadOnly);
  const std::string want = session(direct);
  ASSERT_FALSE(want.empty());
  const struct {
    const char* what;
    std::string db;
    bool scan;
    LeaseFor use;
    const char* plan;
  } cases[] = {
      {"a session read in a scan", plain, true, LeaseFor::Session, "SEARCH m USING INDEX lirn_by_m_session_id"},
      {"a listing in a scan", plain, true, LeaseFor::Listing, "SCAN m"},
      {"a session read outside a scan", plain, false, LeaseFor::Session, "SCAN m"},
      {"a store with the index", indexed, true, LeaseFor::Session, "SEARCH m USING INDEX m_s"},
      {"statistics that call the index useless", stale, true, LeaseFor::Session, "SEARCH main.m USING INDEX m_s"},
      {"and outside a scan", stale, false, LeaseFor::Session, "SCAN m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHandles handles("t", {}, {}, {{"m", "session_id"}, {"gone", "session_id"}});
    if (c.scan) handles.begin_scan();
    auto lease = handles.lease(c.db, c.use);
    ASSERT_TRUE(lease);
    EXPECT_THAT(lease->read(plan), ::testing::StartsWith(c.plan));
    EXPECT_EQ(lease->read(session), want);
    if (c.db == plain) {
      // The column computed on read is no more readable in the copy than in the store.
      EXPECT_THROW(lease->read([](sql::Connection& conn) { conn.prepare("SELECT w FROM m").step(); }), Error);
    }
  }
  EXPECT_TRUE(tmp_entries().empty());
}

// Caps the size of every file this process writes while it lives, as a temporary
// folder without room would: a write past it fails (EFBIG) rather than raising SIGXFSZ.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = old_;
    cap.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_{};
  sighandler_t handler_;
};

// Where the temporary indexed copy cannot be made, a scan reads each session by a scan of
// the table as long as those scans fit the store's step budget; a store whose scans would
// not (here as large, but of ten times the sessions) has none of its sessions read, each
// failing at once with why, rather than reading the whole table once per session. A store
// with its own index, and a read outside a scan, are read as before.
TEST_F(SqliteRoTest, ASessionLookUpWithoutRoomForItsIndexScansWhereScansFit) {
  const auto rows = [](int sessions) {
    return fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                       "INSERT INTO m(session_id, n, v) SELECT 's' || (x % {}), x, printf('%.*c', 3000, 'x') FROM c;",
                       sessions);
  };
  const std::string few = store_ / "few.db";
  const std::string many = store_ / "many.db";
  const std::string indexed = store_ / "indexed.db";
  make_db(few, "CREATE TABLE m(session_id TEXT, n INTEGER, v TEXT);" + rows(300));
  make_db(many, "CREATE TABLE m(session_id TEXT, n INTEGER, v TEXT);" + rows(3000));
  make_db(indexed, "CREATE TABLE m(session_id TEXT, n INTEGER, v TEXT); CREATE INDEX m_s ON m(session_id);" + rows(300));
  const auto session = [](sql::Connection& conn) {
    auto st = conn.prepare("SELECT count(*) FROM m WHERE session_id = 's7'");
    return st.step() ? st.int64(0) : -1;
  };
  const std::string why = "a temporary index of \"m\" by \"session_id\", which the store lacks";
  StoreHandles handles("t", {}, {}, {{"m", "session_id"}});
  handles.begin_scan();
  EXPECT_EQ(handles.lease(many)->read(session), 1);  // a listing needs no index
  {
    const FileSizeCap cap(64 << 10);
    try {
      (void)handles.lease(many, LeaseFor::Session);
      ADD_FAILURE() << "leased";
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), ::testing::HasSubstr(why));
    }
    EXPECT_EQ(handles.lease(indexed, LeaseFor::Session)->read(session), 10);
    EXPECT_EQ(handles.lease(few, LeaseFor::Session)->read(session), 10);
  }
  for (const LeaseFor use : {LeaseFor::Session, LeaseFor::Listing}) {
    try {
      (void)handles.lease(many, use);
      ADD_FAILURE() << "leased";
    } catch (const Error& e) {
      EXPECT_THAT(e.full(), ::testing::HasSubstr(why));
    }
    EXPECT_EQ(handles.lease(few, use)->read(session), 10);
  }
  // A session read says so itself, not that the store, which opened, could not be opened.
  try {
    (void)lease_or_throw(handles, many, "cannot open t store");
    ADD_FAILURE() << "leased";
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr(why));
  }
  handles.end_scan();
  EXPECT_EQ(handles.lease(many, LeaseFor::Session)->read(session), 1);
  EXPECT_TRUE(tmp_entries().empty());
}

// The step budget grows with the store, so that a real store of any size is read whole:
// a read that takes more steps than a small store's whole budget runs to its end.
TEST_F(SqliteRoTest, TheStepBudgetGrowsWithTheStore) {
  EXPECT_LT(store_step_budget(4096), store_step_budget(4096 * 1024));
  EXPECT_EQ(store_step_budget(INT64_MAX), INT64_MAX);
  EXPECT_LT(store_temp_budget(4096), store_temp_budget(4096 * 1024));
  const std::string db = store_ / "large.db";
  make_db(db,
          "CREATE TABLE t(id, v);"
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
          "INSERT INTO t SELECT 's' || (x % 1000), 'a short message of a session ' || x FROM c;");
  int64_t steps = 0;
  int64_t sessions = 0;
  int64_t bytes = 0;
  EXPECT_EQ(bounded_read_error(db,
                               [&](sql::Connection& conn) {
                                 auto st = conn.prepare("SELECT id, count(*), sum(length(v)) FROM t GROUP BY id");
                                 while (st.step()) {
                                   ++sessions;
                                   bytes += st.int64(2);
                                 }
                                 steps = sqlite3_stmt_status(st.handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
                               }),
            "");
  EXPECT_EQ(sessions, 1000);
  EXPECT_GT(bytes, 300000 * 29);
  EXPECT_GT(steps, store_step_budget(4096));
}

TEST_F(SqliteRoTest, AnUnreadableRowCostsOnlyItself) {
  const std::string db = store_ / "rows.db";
  make_db(db, "CREATE TABLE t(id, n); INSERT INTO t VALUES ('a', 1), ('b', 'two'), (NULL, 3), ('c', 4);");
  auto conn = sql::Connection::open(db, sql::OpenMode::ReadOnly);
  auto stmt = conn.prepare("SELECT id, n FROM t ORDER BY rowid");
  const auto read = [](const sql::Statement& st) { return std::make_pair(st.strict_text(0), st.strict_int64(1)); };
  const auto got = read_store_rows<std::pair<std::string, int64_t>>(stmt, 0, read);
  EXPECT_EQ(got.rows, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"c", 4}}));
  ASSERT_EQ(got.unreadable.size(), 2u);
  EXPECT_EQ(got.unreadable[0].id, "b");
  EXPECT_EQ(got.unreadable[0].error, "invalid column type text at index: 1, name: n (expected integer)");
  EXPECT_EQ(got.unreadable[1].id, std::nullopt);

  ListingReport report;
  report_unreadable_rows("/s/rows.db", got.unreadable, report);
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, "/s/rows.db#b");
  EXPECT_EQ(report.skipped_rows(), 1u);
}

TEST(StoreTexts, ColumnsComeBackAsValidUtf8) {
  auto conn = sql::Connection::open(":memory:", sql::OpenMode::ReadWriteCreate);
  const struct {
    const char* value;
    std::optional<std::string> want;  // none: NULL or another type
  } cases[] = {
      {"'caf\u00e9'", "caf\u00e9"},
      {"CAST(X'41FF' AS TEXT)", "A\uFFFD"},
      {"''", ""},
      {"NULL", std::nullopt},
      {"42", std::nullopt},
      {"X'41'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto st = conn.prepare(std::string("SELECT ") + c.value);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(valid_opt_text(st, 0), c.want);
    if (c.want) {
      EXPECT_EQ(valid_text(st, 0), *c.want);
    } else {
      EXPECT_THROW((void)valid_text(st, 0), Error);
    }
  }
}

// An optional column holding a value of another type reads as absent, never as an
// error that would cost its row.
TEST(StoreColumns, AnotherTypeIsAbsent) {
  auto conn = sql::Connection::open(":memory:", sql::OpenMode::ReadWriteCreate);
  const struct {
    const char* value;
    std::optional<int64_t> integer;
    std::optional<double> number;
    std::optional<int64_t> count;
    std::optional<std::string> bytes;
  } cases[] = {
      {"7", 7, 7.0, 7, std::nullopt},
      {"0", 0, 0.0, 0, std::nullopt},
      {"-3", -3, -3.0, std::nullopt, std::nullopt},
      {"2.5", std::nullopt, 2.5, std::nullopt, std::nullopt},
      {"'12'", std::nullopt, std::nullopt, std::nullopt, "12"},
      {"CAST(X'41FF' AS TEXT)", std::nullopt, std::nullopt, std::nullopt, "A\xFF"},
      {"X'07'", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"NULL", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto st = conn.prepare(std::string("SELECT ") + c.value);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(valid_opt_int64(st, 0), c.integer);
    EXPECT_EQ(valid_opt_number(st, 0), c.number);
    EXPECT_EQ(valid_count(st, 0), c.count);
    EXPECT_EQ(opt_text_bytes(st, 0), c.bytes);
  }
}

TEST(StoreTimes, ImplausibleTimesAreAbsent) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const struct {
    int64_t ms;
    int64_t want;
  } cases[] = {
      {1700000000000, 1700000000000},
      {631152000000, 631152000000},             // 1990-01-01
      {631151999999, 0},                        // just before
      {now, now},
      {now + 86400000 / 2, now + 86400000 / 2},  // a clock a little ahead
      {now + 2 * 86400000, 0},
      {1700000000, 0},                          // seconds read as milliseconds
      {1700000000000000000, 0},                 // nanoseconds read as milliseconds
      {INT64_MAX, 0},
      {0, 0},
      {-1700000000000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(plausible_ms(c.ms), c.want) << c.ms;
}

TEST(StorePaths, RelativePathsBecomeAbsolute) {
  const std::string cwd = stdfs::current_path().string();
  EXPECT_EQ(fs::absolute_path("/a/b.db"), "/a/b.db");
  EXPECT_EQ(fs::absolute_path("rel/state.db"), cwd + "/rel/state.db");
  EXPECT_EQ(fs::absolute_path(""), "");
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

// A store written within a clock tick of a read keeps its stamp: an entry built that
// close to its stamp is built again, until a build comes late enough to be sure.
TEST(MtimeCacheTest, AStampCloseToItsBuildIsNotTrusted) {
  MtimeCache<int> cache;
  int builds = 0;
  const auto build = [&] { return std::optional<int>(++builds); };
  const int64_t now = civil::now_ms();
  EXPECT_EQ(cache.get_or_try_build(now, build), 1);
  EXPECT_EQ(cache.get_or_try_build(now, build), 2);  // the write may have landed in the same tick
  const int64_t old = now - 10'000;
  EXPECT_EQ(cache.get_or_try_build(old, build), 3);
  EXPECT_EQ(cache.get_or_try_build(old, build), 3);
}

// A store an agent keeps writing is read once per scan: within a scan, the entry it built
// is served whatever the stamp says, and the next scan, or a read outside one, builds again.
TEST(MtimeCacheTest, AScanReadsAStoreBeingWrittenOnce) {
  MtimeCache<int> cache;
  int builds = 0;
  const auto build = [&] { return std::optional<int>(++builds); };
  const int64_t now = civil::now_ms();
  EXPECT_EQ(cache.get_or_try_build(now, build, 7), 1);
  EXPECT_EQ(cache.get_or_try_build(now, build, 7), 1);      // racy, but this scan built it
  EXPECT_EQ(cache.get_or_try_build(now + 1, build, 7), 1);  // written since: the scan keeps what it read
  EXPECT_EQ(cache.get_or_try_build(now + 1, build, 8), 2);
  EXPECT_EQ(cache.get_or_try_build(now + 1, build), 3);
}

// Every session of a store read in one scan takes its row from one listing, also while
// an agent is writing the store; outside a scan each read lists it afresh.
TEST(StoreListingReads, OneScanListsAStoreOnce) {
  fs::TempDir dir;
  const std::string db = dir / "s.db";
  {
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadWriteCreate);
    conn.exec("CREATE TABLE t(id); INSERT INTO t VALUES ('a'), ('b'), ('c');");
  }
  MtimeCache<int> cache;
  StoreHandles handles("t");
  int listings = 0;
  const auto list = [&] {
    return cached_store_read(cache, handles, db, [&](sql::Connection& conn) {
      auto st = conn.prepare("SELECT count(*) FROM t");
      st.step();
      return ++listings;
    });
  };
  // Written as late as every build here, however slowly this runs: the stamp alone proves nothing.
  fs::set_mtime_ms(db, civil::now_ms() + 60000);
  handles.begin_scan();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(list(), 1);
  handles.end_scan();
  EXPECT_EQ(list(), 2);
  handles.begin_scan();
  EXPECT_EQ(list(), 3);
  EXPECT_EQ(list(), 3);
  handles.end_scan();
}

}  // namespace
}  // namespace lirn
