#include "lirn/store/index_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void set_id(const std::string& db, const std::string& sql) {
  auto conn = sql::Connection::open(db, sql::OpenMode::ReadWrite);
  conn.exec(sql);
}

// An id lost or made unusable names no index: a read-only open finds none, and the next
// writable open makes a new one, which later opens keep.
TEST(IndexId, ALostOrUnusableIdIsMadeAnew) {
  const std::string kept = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string change;
    bool usable;
  } cases[] = {
      {"DELETE FROM schema_meta WHERE key = 'index_id'", false},
      {"UPDATE schema_meta SET value = '' WHERE key = 'index_id'", false},
      {"UPDATE schema_meta SET value = NULL WHERE key = 'index_id'", false},
      {"UPDATE schema_meta SET value = 42 WHERE key = 'index_id'", false},
      {"UPDATE schema_meta SET value = X'0123456789abcdef0123456789abcdef' WHERE key = 'index_id'", false},
      {"UPDATE schema_meta SET value = '0123456789ABCDEF0123456789ABCDEF' WHERE key = 'index_id'", false},
      {"UPDATE schema_meta SET value = 'index\nhost: other' WHERE key = 'index_id'", false},
      {"UPDATE schema_meta SET value = '" + kept + "' WHERE key = 'index_id'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    fs::TempDir dir;
    const std::string db = dir / "lirn.db";
    const auto first = Store::open(db)->index_id();
    ASSERT_TRUE(first);
    set_id(db, c.change);
    EXPECT_EQ(Store::open_read_only(db)->index_id(), c.usable ? std::optional(kept) : std::nullopt);
    const auto made = Store::open(db)->index_id();
    ASSERT_TRUE(made);
    EXPECT_TRUE(usable_index_id(*made)) << *made;
    if (c.usable) {
      EXPECT_EQ(*made, kept);
    } else {
      EXPECT_NE(*made, *first);
    }
    EXPECT_EQ(Store::open(db)->index_id(), made) << "kept once made";
    EXPECT_EQ(Store::open_read_only(db)->index_id(), made);
  }
}

// An id lost while the index is open is made anew by the next one who needs it to mark
// a mirror; a read-only index makes none.
TEST(IndexId, AnIdLostWhileOpenIsMadeWhenNeeded) {
  fs::TempDir dir;
  const std::string db = dir / "lirn.db";
  const auto store = Store::open(db);
  const std::string first = store->own_index_id();
  EXPECT_EQ(store->index_id(), first);
  set_id(db, "DELETE FROM schema_meta WHERE key = 'index_id'");
  EXPECT_EQ(store->index_id(), std::nullopt);
  const auto read_only = Store::open_read_only(db);
  EXPECT_THROW(read_only->own_index_id(), Error);
  const std::string made = store->own_index_id();
  EXPECT_TRUE(usable_index_id(made)) << made;
  EXPECT_NE(made, first);
  EXPECT_EQ(store->index_id(), made);
  EXPECT_EQ(read_only->own_index_id(), made);
}

// Another index file's id, read without a file made beside it, in use or not.
TEST(IndexId, AnotherIndexFilesIdIsReadWithoutAWrite) {
  using State = IndexIdAt::State;
  fs::TempDir dir;
  const std::string closed = dir / "closed.db";
  const auto closed_id = Store::open(closed)->index_id().value();
  fs::write_file(dir / "notes.txt", "not a database, but long enough to have a header of sorts .........");
  fs::write_file(dir / "empty.db", "");
  stdfs::create_directories(dir / "folder.db");
  {
    auto conn = sql::Connection::open(dir / "other.db", sql::OpenMode::ReadWriteCreate);
    conn.exec("CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT)");
  }
  stdfs::create_symlink("closed.db", dir / "link.db");

  const auto before = names_in(dir.path());
  const struct {
    std::string name;
    State state;
    std::string id;
  } cases[] = {
      {"absent.db", State::Gone, ""},       {"closed.db", State::Holds, closed_id},
      {"link.db", State::Holds, closed_id}, {"notes.txt", State::None, ""},
      {"empty.db", State::None, ""},        {"folder.db", State::None, ""},
      {"other.db", State::None, ""},
  };
  for (const auto& c : cases) {
    const IndexIdAt at = index_id_at(dir / c.name);
    EXPECT_EQ(at.state, c.state) << c.name << ": " << at.why;
    EXPECT_EQ(at.id, c.id) << c.name;
  }
  EXPECT_EQ(names_in(dir.path()), before) << "nothing made beside them";

  // An index in use, whose id is still only in its write-ahead log, is read through it.
  const auto live = Store::open(dir / "live.db");
  ASSERT_GT(fs::file_info(dir / "live.db-wal").value().size, 0);
  const IndexIdAt at = index_id_at(dir / "live.db");
  EXPECT_EQ(at.state, State::Holds) << at.why;
  EXPECT_EQ(at.id, live->index_id());

  // A log with content but no shared memory beside it (a copy of the two files, say)
  // cannot be read without making one: nothing is told, and nothing is made.
  stdfs::copy_file(dir / "live.db", dir / "copy.db");
  stdfs::copy_file(dir / "live.db-wal", dir / "copy.db-wal");
  const IndexIdAt copy = index_id_at(dir / "copy.db");
  EXPECT_EQ(copy.state, State::Unknown);
  EXPECT_EQ(copy.why, "its write-ahead log cannot be read without making a file beside it");
  EXPECT_FALSE(fs::file_info(dir / "copy.db-shm"));
}

}  // namespace
}  // namespace lirn
