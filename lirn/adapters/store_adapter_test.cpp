/*
 * Tests StoreAdapter through TableAdapter, whose sessions are the rows of table t in small SQLite
 * stores the fixture builds in a temporary directory. A session path is a store path, '#', and a
 * row id, so the same id can name sessions in two stores. The tests cover listing over several
 * stores, which store a session path is read from, the error a parse reports when it cannot get
 * its row, when quick_meta has nothing to give, how parse_session and parse_transcript differ in
 * images, and paths_without.
 */
#include "lirn/adapters/store_adapter.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {
namespace {

// One row of t as read: the id text and the integer n that decides listing.
struct TableRow {
  std::string id;
  int64_t n = 0;
};

// Sessions are the rows of a table t(id, n); a row with n above 0 is listed, n being
// its time and size.
class TableAdapter final : public StoreAdapter<TableRow> {
 public:
  // The one-path constructor uses AgentId::Copilot and the list constructor AgentId::Hermes; the
  // listings checked below are all made by list-constructed adapters.
  explicit TableAdapter(const std::string& path) : StoreAdapter(AgentId::Copilot, path, {}) {}
  explicit TableAdapter(const std::vector<std::string>& paths) : StoreAdapter(AgentId::Hermes, paths, {}) {}

  AdapterPtr with_custom_root(const std::string& root) const override { return std::make_unique<TableAdapter>(root); }
  using StoreAdapter::paths_without;

 private:
  // Every row of t, in rowid order; valid_text and strict_int64 decide which rows come back
  // readable, such as ('bad', 'x') whose n is not an integer.
  StoreRows<TableRow> query_rows(sql::Connection& conn, const Store&) const override {
    sql::Statement st = conn.prepare("SELECT id, n FROM t ORDER BY rowid");
    return read_store_rows<TableRow>(st, 0, [](const sql::Statement& s) {
      return TableRow{valid_text(s, 0), s.strict_int64(1)};
    });
  }
  // The same read narrowed to one id, so a parse reads only its own session's rows.
  StoreRows<TableRow> query_session_rows(sql::Connection& conn, const Store&, const std::string& id) const override {
    sql::Statement st = conn.prepare("SELECT id, n FROM t WHERE id = ?1 ORDER BY rowid");
    st.bind(1, id);
    return read_store_rows<TableRow>(st, 0, [](const sql::Statement& s) {
      return TableRow{valid_text(s, 0), s.strict_int64(1)};
    });
  }
  // A row with n of 0 or below is kept but not listed; n serves as both numbers of the ref, so b1
  // with n = 2 lists as {b1, b.db#b1, 2, 2}.
  std::optional<RowStamp> listed(const TableRow& row) const override {
    if (row.n < 1) return std::nullopt;
    return RowStamp{row.n, row.n};
  }
  SessionMeta row_meta(const SessionFileRef& ref, const TableRow& row, const Store& store) const override {
    SessionMeta meta;
    meta.native_id = row.id;
    meta.file_path = ref.path;
    meta.project_path = store.path;
    return meta;
  }
  // The error texts thrown here are the exact strings AParseTakesItsRowFromTheListingOrSaysWhyNot
  // compares against.
  StoreSession read_session(const SessionFileRef& ref, Images images) const override {
    const Store* store = store_of(ref.path);
    if (!store) throw Error("not one of these stores");
    const Listed listed = listed_row(*store, ref.native_id, "cannot open the store");
    // With no readable row, an id that was set aside as unreadable is told apart from one the
    // store never had.
    if (!listed.row) {
      const UnreadableRow* bad = listed.rows->find_unreadable(ref.native_id);
      if (bad) throw Error("unreadable: " + bad->error);
      throw Error("no such row");
    }
    StoreSession session;
    session.meta = row_meta(ref, *listed.row, *store);
    // The message text records the image setting, so a test can tell which setting each parse
    // used.
    session.messages.push_back(text_msg(Role::User, images == Images::On ? "with images" : "text only", 0));
    session.unknown_lines = 1;
    return session;
  }
};

class StoreAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Store a holds one listed row, one with n = 0, one whose n is text and one with a NULL id; b
    // repeats id a1, so a1 is a session in both stores.
    make_store(a_, "('a1', 1), ('a0', 0), ('bad', 'x'), (NULL, 3)");
    make_store(b_, "('b1', 2), ('a1', 5)");
  }
  static void make_store(const std::string& path, const std::string& values) {
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    conn.exec("CREATE TABLE t(id, n); INSERT INTO t VALUES " + values);
  }
  static SessionFileRef ref(const std::string& path) {
    // The native id is the text after the last '#': a.db#a1 gives "a1".
    return SessionFileRef{path.substr(path.rfind('#') + 1), path, 0, 0, AgentId::Hermes};
  }

  fs::TempDir dir_;
  // dir_ is declared before these paths, so it is built before they are joined to it.
  const std::string a_ = dir_ / "a.db";
  const std::string b_ = dir_ / "b.db";
  const std::string missing_ = dir_ / "missing.db";
};

TEST_F(StoreAdapterTest, ListsTheListedRowsStoreByStoreAndReportsTheRest) {
  const TableAdapter adapter(std::vector<std::string>{missing_, a_, b_});
  EXPECT_EQ(adapter.data_roots(), (std::vector<std::string>{missing_, a_, b_}));
  ListingReport report;
  // The missing store is passed over without ending the listing; refs come store by store, in each
  // store's row order.
  const auto refs = adapter.list_session_files(report);
  EXPECT_EQ(refs, (std::vector<SessionFileRef>{{"a1", a_ + "#a1", 1, 1, AgentId::Hermes},
                                               {"b1", b_ + "#b1", 2, 2, AgentId::Hermes},
                                               {"a1", b_ + "#a1", 5, 5, AgentId::Hermes}}));
  // Of a's four rows only a1 is listed: 'bad' is reported unreadable and one more row is counted
  // as skipped.
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, a_ + "#bad");
  EXPECT_EQ(report.skipped_rows(), 1u);
}

// Several stores: the store part of a session path picks its store. One store: every
// session path is read from it.
TEST_F(StoreAdapterTest, TheStoreASessionPathIsReadFrom) {
  const TableAdapter several(std::vector<std::string>{a_, b_});
  const TableAdapter one(a_);
  // Each case gives the store expected with two stores and with one; "./b.db" still names b, and
  // a1 in elsewhere.db is read from a only when a is the single store.
  const struct {
    std::string path;
    std::optional<std::string> several;  // the store its metadata comes from; none without
    std::optional<std::string> one;
  } cases[] = {
      {a_ + "#a1", a_, a_},
      {b_ + "#a1", b_, a_},
      {dir_ / "./b.db#b1", b_, std::nullopt},
      {dir_ / "elsewhere.db#a1", std::nullopt, a_},
      {a_ + "#b1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each path is tried on both adapters, and quick_meta and parse_transcript must agree on the
    // store.
    for (const auto& [adapter, want] : {std::pair{&several, c.several}, std::pair{&one, c.one}}) {
      const auto quick = adapter->quick_meta({ref(c.path)});
      ASSERT_TRUE(quick);
      if (want) {
        ASSERT_EQ(quick->count(c.path), 1u);
        EXPECT_EQ(quick->at(c.path).project_path, *want);
        EXPECT_EQ(adapter->parse_transcript(ref(c.path)).meta.project_path, *want);
      } else {
        EXPECT_TRUE(quick->empty());
        EXPECT_THROW(adapter->parse_transcript(ref(c.path)), Error);
      }
    }
  }
}

// A parse takes its session's row from the store's cached rows by id, and says why when
// it cannot: the row is missing or was set aside, or the store cannot be opened or read.
TEST_F(StoreAdapterTest, AParseTakesItsRowFromTheListingOrSaysWhyNot) {
  const std::string pipe = dir_ / "pipe.db";
  // A FIFO has a store's name but is not a regular file, so opening it must fail without blocking.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::write_file(dir_ / "junk.db", std::string(4096, 'x'));
  make_store(dir_ / "other.db", "('a1', 1)");
  // Renaming t to u leaves a valid database in which the query's table is missing.
  sql::Connection::open(dir_ / "other.db", sql::OpenMode::ReadWrite).exec("ALTER TABLE t RENAME TO u");
  const TableAdapter adapter(std::vector<std::string>{a_, b_, missing_, pipe, dir_ / "junk.db", dir_ / "other.db"});
  ListingReport report;
  (void)adapter.list_session_files(report);
  // The 'bad' case below reads its expected text from this report.
  ASSERT_FALSE(report.unreadable().empty());
  const struct {
    std::string path;
    std::string error;  // "" when the parse gives the session
  } cases[] = {
      {a_ + "#a1", ""},
      {a_ + "#a0", ""},  // listed or not, a row of the store is read
      {b_ + "#a1", ""},
      {a_ + "#b1", "no such row"},
      {a_ + "#bad", "unreadable: " + report.unreadable()[0].error},
      {missing_ + "#a1", "cannot open the store"},
      {pipe + "#a1", "cannot open the store: not a regular file"},
      {dir_ / "junk.db#a1", "file is not a database"},
      {dir_ / "other.db#a1", "no such table: t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      const auto parsed = adapter.parse_transcript(ref(c.path));
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(parsed.meta.native_id, ref(c.path).native_id);
      EXPECT_EQ(parsed.meta.project_path, c.path.substr(0, c.path.rfind('#')));
    } catch (const Error& e) {
      // full() is compared whole, so each expected message must match exactly.
      EXPECT_EQ(e.full(), c.error);
    }
  }
}

TEST_F(StoreAdapterTest, QuickMetaIsNoneWhenNoStoreCanBeRead) {
  fs::write_file(dir_ / "junk.db", std::string(4096, 'x'));
  for (const std::string& path : {missing_, dir_ / "junk.db"}) {
    SCOPED_TRACE(path);
    // A missing file and a non-database both make quick_meta give no map at all, which differs
    // from an empty map.
    EXPECT_EQ(TableAdapter(path).quick_meta({ref(path + "#a1")}), std::nullopt);
    EXPECT_EQ(TableAdapter(std::vector<std::string>{path}).quick_meta({}), std::nullopt);
  }
  // One readable store is enough, even when another store is missing.
  EXPECT_TRUE(TableAdapter(std::vector<std::string>{missing_, a_}).quick_meta({}));
}

TEST_F(StoreAdapterTest, OneReadGivesTheSessionAndTheTranscript) {
  const TableAdapter adapter(a_);
  // parse_session reads without images and parse_transcript with them; both keep the single
  // unknown line.
  const ParsedSession session = adapter.parse_session(ref(a_ + "#a1"));
  ASSERT_EQ(session.units.size(), 1u);
  EXPECT_EQ(session.units[0].text, "text only");
  EXPECT_EQ(session.unknown_lines, 1u);
  const ParsedTranscript transcript = adapter.parse_transcript(ref(a_ + "#a1"));
  ASSERT_EQ(transcript.messages.size(), 1u);
  EXPECT_EQ(transcript.messages[0].text, "with images");
  EXPECT_EQ(transcript.meta.native_id, "a1");
  EXPECT_EQ(transcript.unknown_lines, 1u);
}

TEST_F(StoreAdapterTest, PathsWithoutTheRootsNamed) {
  const TableAdapter adapter(std::vector<std::string>{a_, b_});
  const struct {
    std::vector<std::string> roots;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, {a_, b_}},
      {{a_}, {b_}},
      {{dir_ / "./b.db", a_ + "/"}, {}},
      {{dir_.path()}, {a_, b_}},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter.paths_without(c.roots), c.kept);
}

}  // namespace
}  // namespace lirn
