/*
 * Exercises the lirn::sql wrapper on real database files in temporary folders. It covers
 * transactions and savepoints, the statement cache's reuse, reset and eviction, strict and lenient
 * reads, binding, SQLite's error texts, the prepare watch, and how paths are opened. The Sqlite
 * fixture gives each test a fresh file holding one table, and the SqliteOpen tests make their own
 * files.
 */
#include "lirn/util/sqlite.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/util/fs.hpp"

namespace lirn::sql {
namespace {

// dir is declared before conn, so the folder exists when the connection opens its file and
// outlives the connection on destruction.
class Sqlite : public ::testing::Test {
 protected:
  fs::TempDir dir;
  Connection conn = Connection::open(dir / "t.db", OpenMode::ReadWriteCreate);
  // Column v has no declared type, so it keeps whatever storage class each insert gives it, which
  // the strict-read and bind tests rely on.
  void SetUp() override { conn.exec("CREATE TABLE t (x INTEGER PRIMARY KEY, v)"); }
  // Prepares a new statement on each call, so an active watch sees its text every time.
  int64_t count() {
    auto s = conn.prepare("SELECT COUNT(*) FROM t");
    s.step();
    return s.int64(0);
  }
};

TEST_F(Sqlite, TransactionRollsBackUnlessCommitted) {
  // The exception leaves the block before commit, so the Transaction destructor rolls the insert
  // back while the exception propagates.
  EXPECT_THROW(
      {
        Transaction tx(conn, Begin::Immediate);
        conn.exec("INSERT INTO t VALUES (1, 'a')");
        throw std::runtime_error("failure mid-way");
      },
      std::runtime_error);
  EXPECT_EQ(count(), 0);
  {
    Transaction tx(conn, Begin::Deferred);
    conn.exec("INSERT INTO t VALUES (1, 'a')");
    tx.commit();
  }
  EXPECT_EQ(count(), 1);
  // The connection is in autocommit mode again: a new transaction can begin.
  EXPECT_NO_THROW(Transaction(conn, Begin::Immediate).commit());
}

TEST_F(Sqlite, SavepointUndoesOnlyItsOwnPart) {
  {
    Transaction tx(conn, Begin::Immediate);
    conn.exec("INSERT INTO t VALUES (1, 'kept')");
    {
      // Destroyed without release, so it rolls back to "part" and releases it, undoing only row 2
      // and leaving the name free for the next savepoint.
      Savepoint sp(conn, "part");
      conn.exec("INSERT INTO t VALUES (2, 'dropped')");
    }
    {
      Savepoint sp(conn, "part");
      conn.exec("INSERT INTO t VALUES (3, 'kept')");
      sp.release();
    }
    tx.commit();
  }
  auto s = conn.prepare("SELECT group_concat(x) FROM t");
  s.step();
  EXPECT_EQ(s.text(0), "1,3");
}

TEST_F(Sqlite, CachedStatementComesBackResetAndUnbound) {
  conn.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, NULL)");
  const std::string sql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
  auto& first = conn.cached(sql);
  first.bind(1, int64_t{2});
  ASSERT_TRUE(first.step());
  EXPECT_EQ(first.int64(0), 2);  // left in the middle of its rows

  // The same object comes back, reset and unbound, although it was left in the middle of its rows.
  auto& again = conn.cached(sql);
  EXPECT_EQ(&again, &first);
  EXPECT_FALSE(again.step());  // the old binding is gone: x >= NULL matches nothing
  auto& third = conn.cached(sql);
  third.bind(1, int64_t{1});
  ASSERT_TRUE(third.step());
  EXPECT_EQ(third.int64(0), 1);
  {
    // The guard resets on leaving the scope, so the statement is no longer busy and can be evicted
    // again.
    ResetGuard guard(third);
  }
  EXPECT_EQ(sqlite3_stmt_busy(third.handle()), 0);
}

TEST_F(Sqlite, CacheKeepsTheStatementsUsedLast) {
  conn.exec("INSERT INTO t VALUES (1, 'a')");
  // Used again every eighth iteration, far fewer than kStatementCacheSize other texts apart, so it
  // stays cached and this reference stays valid.
  auto& kept = conn.cached("SELECT v FROM t");
  // Request-shaped SQL: every text distinct. The cache stays at its size.
  for (int i = 0; i < 1000; ++i) {
    auto& s = conn.cached("SELECT x + " + std::to_string(i) + " FROM t");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.int64(0), 1 + i);
    // Reset so the statement is not busy; eviction skips a busy one, which would let the cache
    // grow past its size.
    s.reset();
    if (i % 8 == 0) {
      EXPECT_EQ(&conn.cached("SELECT v FROM t"), &kept) << "used often, never evicted";
    }
    EXPECT_LE(conn.cached_count(), kStatementCacheSize);
  }
  EXPECT_EQ(conn.cached_count(), kStatementCacheSize);
  // An evicted text is prepared again and works as before.
  auto& again = conn.cached("SELECT x + 0 FROM t");
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.int64(0), 1);
}

TEST_F(Sqlite, CacheNeverEvictsAStatementBeingStepped) {
  conn.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  // Left busy after its first row, so every eviction pass walks past it.
  auto& outer = conn.cached("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(outer.step());
  // Twice the cache size of distinct texts forces eviction over and over; each is reset so it can
  // go.
  for (size_t i = 0; i < 2 * kStatementCacheSize; ++i) {
    auto& s = conn.cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(s.step());
    s.reset();
  }
  ASSERT_TRUE(outer.step()) << "still alive and in the middle of its rows";
  EXPECT_EQ(outer.int64(0), 2);
  outer.reset();
  // Only one statement was busy at a time, so eviction always found another victim and the count
  // never rose above the size.
  EXPECT_EQ(conn.cached_count(), kStatementCacheSize);
}

TEST_F(Sqlite, StrictReadsRefuseNullAndOtherTypes) {
  // One row for each storage class (NULL, integer, text, real and blob), selected by x.
  conn.exec("INSERT INTO t VALUES (1, NULL), (2, 7), (3, 'seven'), (4, 7.5), (5, X'00')");
  auto s = conn.prepare("SELECT v FROM t WHERE x = ?1");
  struct Case {
    int64_t row;
    std::string as_int;   // result or error message of strict_int64
    std::string as_text;  // result or error message of strict_text
    std::string opt_int;  // strict_opt_int64: "none", a value or an error
  };
  const Case cases[] = {
      {1, "invalid column type null at index: 0, name: v (expected integer)",
       "invalid column type null at index: 0, name: v (expected text)", "none"},
      {2, "7", "invalid column type integer at index: 0, name: v (expected text)", "7"},
      {3, "invalid column type text at index: 0, name: v (expected integer)", "seven",
       "invalid column type text at index: 0, name: v (expected integer)"},
      {4, "invalid column type real at index: 0, name: v (expected integer)",
       "invalid column type real at index: 0, name: v (expected text)",
       "invalid column type real at index: 0, name: v (expected integer)"},
      {5, "invalid column type blob at index: 0, name: v (expected integer)",
       "invalid column type blob at index: 0, name: v (expected text)",
       "invalid column type blob at index: 0, name: v (expected integer)"},
  };
  // Turns a thrown Error into its full message, so each case compares one string whether the read
  // succeeds or fails.
  const auto attempt = [](auto f) -> std::string {
    try {
      return f();
    } catch (const Error& e) {
      return e.full();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Reset before rebinding, since SQLite refuses to bind while a statement is in the middle of
    // stepping.
    s.reset();
    s.bind(1, c.row);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(attempt([&] { return std::to_string(s.strict_int64(0)); }), c.as_int);
    EXPECT_EQ(attempt([&] { return s.strict_text(0); }), c.as_text);
    EXPECT_EQ(attempt([&] {
                const auto v = s.strict_opt_int64(0);
                return v ? std::to_string(*v) : std::string("none");
              }),
              c.opt_int);
  }
  // The lenient reads convert as SQLite does.
  s.reset();
  s.bind(1, int64_t{1});
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 0);
  EXPECT_EQ(s.text(0), "");
  EXPECT_EQ(s.opt_text(0), std::nullopt);
}

TEST_F(Sqlite, BindsEveryValueKind) {
  auto ins = conn.prepare("INSERT INTO t(v) VALUES (?1)");
  // Built with an explicit length so the embedded NUL is kept, and the string_view bind passes all
  // three bytes.
  const std::string with_nul("a\0b", 3);
  const Value values[] = {std::nullopt, int64_t{-5}, 2.5, with_nul};
  for (const auto& v : values) {
    ins.reset();
    ins.bind(1, v).run();
  }
  ins.reset();
  // An empty optional binds NULL, giving the fifth row.
  ins.bind(1, std::optional<std::string>()).run();
  ins.reset();
  ins.bind(1, Blob{"xy", 2}).run();
  auto s = conn.prepare("SELECT typeof(v), length(CAST(v AS BLOB)) FROM t ORDER BY x");
  std::vector<std::string> got;
  while (s.step()) got.push_back(s.text(0) + ":" + s.text(1));
  // length(CAST(v AS BLOB)) counts the bytes of each value's text or blob form: -5 has 2, 2.5 has
  // 3, the text has 3 including its NUL, and NULL reads as an empty string.
  EXPECT_EQ(got, (std::vector<std::string>{"null:", "integer:2", "real:3", "text:3", "null:", "blob:2"}));
  auto t = conn.prepare("SELECT v FROM t WHERE typeof(v) = 'text'");
  ASSERT_TRUE(t.step());
  EXPECT_EQ(t.text(0), with_nul);
}

TEST_F(Sqlite, ErrorsCarrySqlitesOwnText) {
  const auto message = [](auto f) -> std::string {
    try {
      f();
    } catch (const Error& e) {
      return e.full();
    }
    return "no error";
  };
  // prepare, exec and step all throw SQLite's own message text.
  EXPECT_EQ(message([&] { conn.prepare("SELEC 1"); }), "near \"SELEC\": syntax error");
  EXPECT_EQ(message([&] { conn.exec("SELECT * FROM missing"); }), "no such table: missing");
  conn.exec("INSERT INTO t VALUES (1, 'a')");
  auto dup = conn.prepare("INSERT INTO t VALUES (1, 'b')");
  EXPECT_EQ(message([&] { dup.run(); }), "UNIQUE constraint failed: t.x");
  // A missing folder and a missing file under ReadOnly both fail with the same text.
  EXPECT_EQ(message([&] { Connection::open(dir / "no/such/folder.db", OpenMode::ReadWriteCreate); }),
            "unable to open database file");
  EXPECT_EQ(message([&] { Connection::open(dir / "absent.db", OpenMode::ReadOnly); }),
            "unable to open database file");
  // The failed read-only open left no file behind.
  EXPECT_FALSE(fs::file_info(dir / "absent.db"));
}

// A watch sees each statement before it runs, also one the cache prepares, and what it
// throws fails that prepare alone; what it prepares itself it does not see.
TEST_F(Sqlite, AWatchSeesEveryStatementPreparedAndCanRefuseIt) {
  std::vector<std::string> seen;
  // The watch prepares a statement of its own each time, but that text never reaches seen because
  // prepare suspends the watch while calling it.
  conn.watch_prepares([&](std::string_view sql) {
    seen.emplace_back(sql);
    conn.prepare("SELECT 'the watch itself'");
    if (sql.find("refused") != std::string_view::npos) throw std::runtime_error("refused");
  });
  conn.exec("INSERT INTO t VALUES (1, 'a')");  // exec prepares nothing of ours
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(conn.cached("SELECT v FROM t").step());
  // The watch throws for this text, so prepare throws and returns no statement, though seen has
  // already recorded it.
  EXPECT_THROW(conn.prepare("SELECT 'refused' FROM t"), std::runtime_error);
  EXPECT_NO_THROW(conn.prepare("SELECT 2"));
  // With the watch cleared, the count() below is not recorded, so seen holds the first count()
  // only.
  conn.watch_prepares(nullptr);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"SELECT COUNT(*) FROM t", "SELECT v FROM t", "SELECT 'refused' FROM t",
                                            "SELECT 2"}));
}

TEST(SqliteOpen, FileNamesAreNeverUris) {
  fs::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // Working inside the temporary folder makes the relative name below land there.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    // A name that starts with "file:" and carries a query is opened as a plain relative path, not
    // as a URI asking for memory.
    auto conn = Connection::open("file:x.db?mode=memory", OpenMode::ReadWriteCreate);
    conn.exec("CREATE TABLE t (x)");
  }
  EXPECT_TRUE(fs::file_info(dir / "file:x.db?mode=memory"));
  std::filesystem::current_path(cwd);
}

// A database in WAL mode that no one has open is read without a file made beside it,
// whatever its name holds.
TEST(SqliteOpen, AnImmutableOpenWritesNothing) {
  fs::TempDir dir;
  // The second name holds "?", "#" and a literal "%25", which open_immutable must escape rather
  // than read as URI syntax.
  for (const std::string name : {"plain.db", "odd?name#with%25 marks.db"}) {
    const std::string path = dir / name;
    {
      auto conn = Connection::open(path, OpenMode::ReadWriteCreate);
      // WAL mode is what makes an ordinary open create files beside the database, so an unchanged
      // listing shows the immutable open made none.
      conn.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (42)");
    }
    const auto listed = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listed();
    {
      auto conn = Connection::open_immutable(path);
      auto stmt = conn.prepare("SELECT x FROM t");
      ASSERT_TRUE(stmt.step()) << name;
      EXPECT_EQ(stmt.int64(0), 42) << name;
    }
    EXPECT_EQ(listed(), before) << name;
  }
  // A missing file throws and nothing is created in its place.
  EXPECT_THROW(Connection::open_immutable(dir / "absent.db"), Error);
  EXPECT_FALSE(fs::file_info(dir / "absent.db"));
}

TEST(SqliteOpen, MovedConnectionKeepsItsStatements) {
  fs::TempDir dir;
  auto a = Connection::open(dir / "m.db", OpenMode::ReadWriteCreate);
  auto& cached = a.cached("SELECT 41 + 1");
  // The move hands over the cache list with its nodes, so the reference taken from a now points
  // into b's cache.
  Connection b = std::move(a);
  EXPECT_FALSE(a.is_open());
  auto& again = b.cached("SELECT 41 + 1");
  // The same address shows that b found the statement through the moved index instead of preparing
  // a new one.
  EXPECT_EQ(&again, &cached);
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.int64(0), 42);
}

}  // namespace
}  // namespace lirn::sql
