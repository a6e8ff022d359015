/*
 * Exercises the schema and path code through Store and the connection helpers. It checks the exact
 * tables, columns and indexes of a new index, the private file and folder modes, a one-time
 * migration that a second open leaves unchanged, the index id, and read-only refusals with their
 * exact messages. It also checks default-path selection, including adoption of a legacy index.
 * Each test works in its own temporary folder and restores any environment variable, umask or
 * working folder it changes.
 */
#include "lirn/store/schema.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// Each row becomes its values joined by '|', with NULL written as "NULL". For example, ('grok:a',
// '', '') gives "grok:a||" and ('/f/gone', NULL, 5) gives "/f/gone|NULL|5".
std::vector<std::string> column_strings(const std::string& sql, sql::Connection& conn) {
  std::vector<std::string> out;
  auto s = conn.prepare(sql);
  while (s.step()) {
    std::string row;
    for (int c = 0; c < s.column_count(); ++c) {
      if (c > 0) row += '|';
      row += s.is_null(c) ? "NULL" : s.text(c);
    }
    out.push_back(row);
  }
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Only the permission bits are kept, so 0600 compares equal regardless of the file-type bits.
  return st.st_mode & 0777;
}

// Everything an open could change: the schema, the migration state and the rows.
std::vector<std::string> dump(sql::Connection& conn) {
  // Two dumps compare equal only if the schema objects, the meta rows, the sessions and the
  // tombstones are all unchanged.
  auto out = column_strings("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", conn);
  for (const auto& r : column_strings("SELECT * FROM schema_meta ORDER BY key", conn)) out.push_back(r);
  for (const auto& r : column_strings("SELECT * FROM sessions ORDER BY key", conn)) out.push_back(r);
  for (const auto& r : column_strings("SELECT * FROM tombstones ORDER BY file_path", conn)) out.push_back(r);
  return out;
}

TEST(Schema, NewIndexHasTheExactSchema) {
  fs::TempDir dir;
  // Neither a nor a/b exists yet, so the open must create both folders.
  const std::string path = dir / "a/b/lirn.db";
  auto store = Store::open(path);
  EXPECT_FALSE(store->read_only());
  EXPECT_EQ(store->path(), path);
  auto conn = open_conn_ro(path);

  const std::vector<std::string> objects = {
      "index|idx_messages_session|messages",     "index|idx_sessions_agent|sessions",
      "index|idx_sessions_host|sessions",        "index|idx_sessions_parent|sessions",
      "index|idx_sessions_project|sessions",     "index|idx_sessions_updated|sessions",
      "table|custom_roots|custom_roots",         "table|disabled_locations|disabled_locations",
      "table|messages|messages",                 "table|messages_fts|messages_fts",
      "table|prefs|prefs",                       "table|remote_hosts|remote_hosts",
      "table|removed_default_roots|removed_default_roots", "table|removed_defaults|removed_defaults",
      "table|schema_meta|schema_meta",           "table|sessions|sessions",
      "table|tombstones|tombstones",             "table|user_data|user_data",
  };
  // Internal sqlite_ objects and the shadow tables FTS5 makes for messages_fts are left out; only
  // the objects kSchemaSql and migrate create are compared.
  EXPECT_EQ(column_strings("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                           "AND name NOT LIKE 'messages_fts_%' ORDER BY type, name",
                           conn),
            objects);

  // name|type|notnull|default|pk
  const std::map<std::string, std::vector<std::string>> columns = {
      {"schema_meta", {"key|TEXT|0|NULL|1", "value|TEXT|0|NULL|0"}},
      {"sessions",
       {"key|TEXT|0|NULL|1", "agent_id|TEXT|1|NULL|0", "native_id|TEXT|1|NULL|0", "title|TEXT|1|''|0",
        "project_path|TEXT|1|''|0", "project_name|TEXT|1|''|0", "git_branch|TEXT|0|NULL|0",
        "created_at|INTEGER|0|0|0", "updated_at|INTEGER|0|0|0", "message_count|INTEGER|0|0|0",
        "tokens_used|INTEGER|0|NULL|0", "model|TEXT|0|NULL|0", "source|TEXT|0|NULL|0",
        "archived|INTEGER|0|0|0", "file_path|TEXT|1|NULL|0", "file_size|INTEGER|0|0|0",
        "file_mtime|INTEGER|0|0|0", "unknown_lines|INTEGER|0|0|0", "parent_key|TEXT|1|''|0",
        "host|TEXT|1|''|0"}},
      {"messages",
       {"id|INTEGER|0|NULL|1", "session_key|TEXT|1|NULL|0", "sidechain_id|TEXT|0|NULL|0", "seq|INTEGER|1|NULL|0",
        "role|TEXT|0|NULL|0", "ts|INTEGER|0|NULL|0", "text|TEXT|1|NULL|0"}},
      {"user_data",
       {"session_key|TEXT|0|NULL|1", "favorite|INTEGER|0|0|0", "pinned|INTEGER|0|0|0",
        "updated_at|INTEGER|0|NULL|0"}},
      {"tombstones", {"file_path|TEXT|0|NULL|1", "key|TEXT|0|NULL|0", "deleted_at|INTEGER|0|NULL|0"}},
      {"remote_hosts",
       {"name|TEXT|0|NULL|1", "enabled|INTEGER|0|1|0", "added_at|INTEGER|0|NULL|0", "last_sync_at|INTEGER|0|NULL|0",
        "last_sync_error|TEXT|0|NULL|0"}},
      {"custom_roots", {"agent|TEXT|1|NULL|1", "path|TEXT|1|NULL|2", "added_at|INTEGER|0|NULL|0"}},
      {"removed_defaults", {"agent|TEXT|0|NULL|1", "removed_at|INTEGER|0|NULL|0"}},
      {"removed_default_roots", {"agent|TEXT|1|NULL|1", "path|TEXT|1|NULL|2", "removed_at|INTEGER|0|NULL|0"}},
      {"prefs", {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0"}},
      {"disabled_locations", {"agent|TEXT|1|NULL|1", "path|TEXT|1|NULL|2", "disabled_at|INTEGER|0|NULL|0"}},
  };
  for (const auto& [table, cols] : columns) {
    EXPECT_EQ(column_strings("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')",
                             conn),
              cols)
        << table;
  }
  EXPECT_EQ(column_strings("SELECT sql FROM sqlite_master WHERE name = 'idx_sessions_host'", conn),
            std::vector<std::string>{"CREATE INDEX idx_sessions_host ON sessions(host) WHERE host != ''"});
  // "WHERE key" drops the rowid entry that index_xinfo adds, and desc = 1 confirms updated_at is
  // descending.
  EXPECT_EQ(column_strings("SELECT name, \"desc\" FROM pragma_index_xinfo('idx_sessions_agent') WHERE key", conn),
            (std::vector<std::string>{"agent_id|0", "updated_at|1"}));
  const auto fts = column_strings("SELECT sql FROM sqlite_master WHERE name = 'messages_fts'", conn);
  ASSERT_EQ(fts.size(), 1u);
  EXPECT_NE(fts[0].find("content='messages'"), std::string::npos);
  EXPECT_NE(fts[0].find("content_rowid='id'"), std::string::npos);
  EXPECT_NE(fts[0].find("tokenize=\"trigram case_sensitive 0\""), std::string::npos);
  // A new index gets only its id, never the backfill marker, since sessions did not exist before
  // the open.
  EXPECT_EQ(column_strings("SELECT key FROM schema_meta", conn), std::vector<std::string>{"index_id"});
  EXPECT_EQ(column_strings("PRAGMA journal_mode", conn), std::vector<std::string>{"wal"});
  EXPECT_TRUE(table_has_column(conn, "host"));
  EXPECT_FALSE(table_has_column(conn, "hos"));
}

TEST(Schema, NewIndexFilesArePrivate) {
  // With umask 022, plain creation would give 0755 folders and 0644 files, so 0700 and 0600 show
  // that the modes come from the explicit creation.
  const mode_t old_mask = ::umask(022);
  fs::TempDir dir;
  ::mkdir((dir / "shared").c_str(), 0755);
  const std::string path = dir / "shared/lirn/lirn.db";
  {
    auto store = Store::open(path);
    store->set_user_data("k", true, std::nullopt);  // makes sure the WAL exists
    EXPECT_EQ(mode_of(dir / "shared/lirn"), 0700u);
    EXPECT_EQ(mode_of(dir / "shared"), 0755u);  // an existing folder is left alone
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path + suffix), 0600u) << suffix;
  }
  ::umask(old_mask);
}

// An index from before parent links, remote hosts and tombstone keys.
void make_old_index(const std::string& path, bool with_parent_key) {
  // sessions lacks host (and parent_key unless asked for), tombstones lacks key, and there is no
  // schema_meta; one session row and one tombstone row check that data survives migration.
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  conn.exec(std::string("CREATE TABLE sessions (key TEXT PRIMARY KEY, agent_id TEXT NOT NULL, native_id TEXT NOT NULL,"
                        " title TEXT NOT NULL DEFAULT '', project_path TEXT NOT NULL DEFAULT '',"
                        " project_name TEXT NOT NULL DEFAULT '', git_branch TEXT, created_at INTEGER DEFAULT 0,"
                        " updated_at INTEGER DEFAULT 0, message_count INTEGER DEFAULT 0, tokens_used INTEGER,"
                        " model TEXT, source TEXT, archived INTEGER DEFAULT 0, file_path TEXT NOT NULL UNIQUE,"
                        " file_size INTEGER DEFAULT 0, file_mtime INTEGER DEFAULT 0,"
                        " unknown_lines INTEGER DEFAULT 0") +
            (with_parent_key ? ", parent_key TEXT NOT NULL DEFAULT ''" : "") +
            ");"
            "CREATE TABLE tombstones (file_path TEXT PRIMARY KEY, deleted_at INTEGER);"
            "INSERT INTO sessions(key, agent_id, native_id, file_path) VALUES ('grok:a', 'grok', 'a', '/f/a');"
            "INSERT INTO tombstones VALUES ('/f/gone', 5);");
}

TEST(Schema, MigratesAnOldIndexOnceAndOnlyOnce) {
  struct Case {
    const char* name;
    bool with_parent_key;
    std::vector<std::string> marker;
  };
  const Case cases[] = {
      {"before parent links", false, {"grok_parent_backfill|1"}},
      {"before remote hosts only", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir dir;
    const std::string path = dir / "lirn.db";
    make_old_index(path, c.with_parent_key);
    // A read-only open refuses the index before a writable open has upgraded it, and afterwards
    // accepts it.
    EXPECT_THROW(Store::open_read_only(path), Error);

    Store::open(path);
    auto conn = open_conn_ro(path);
    EXPECT_EQ(column_strings("SELECT key, parent_key, host FROM sessions", conn),
              std::vector<std::string>{"grok:a||"});
    // The added key column has no default, so the existing tombstone reads NULL there.
    EXPECT_EQ(column_strings("SELECT file_path, key, deleted_at FROM tombstones", conn),
              std::vector<std::string>{"/f/gone|NULL|5"});
    // The marker appears only in the case whose sessions lacked parent_key.
    EXPECT_EQ(column_strings("SELECT key, value FROM schema_meta WHERE key != 'index_id'", conn), c.marker);
    EXPECT_EQ(column_strings("SELECT name FROM sqlite_master WHERE name IN ('idx_sessions_parent', "
                             "'idx_sessions_host', 'messages_fts') ORDER BY name",
                             conn),
              (std::vector<std::string>{"idx_sessions_host", "idx_sessions_parent", "messages_fts"}));
    const auto after_first = dump(conn);

    Store::open(path);
    // The second open must change nothing: no second marker, no new id, no altered rows.
    EXPECT_EQ(dump(conn), after_first);
    EXPECT_NO_THROW(Store::open_read_only(path));
  }
}

// The id an index keeps for itself, which names it in its mirrors' marks: made by the
// first writable open, an index from before ids included, kept by every later open, and
// one of each index's own. A read-only open of an index without one finds none.
TEST(Schema, AnIndexKeepsAnIdOfItsOwn) {
  fs::TempDir dir;
  make_old_index(dir / "old.db", true);
  {
    auto conn = sql::Connection::open(dir / "old.db", sql::OpenMode::ReadWrite);
    // Brought up to date by hand except for the id, so the read-only open below finds a current
    // index without one.
    conn.exec("ALTER TABLE sessions ADD COLUMN host TEXT NOT NULL DEFAULT '';"
              "CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT);");
  }
  EXPECT_EQ(Store::open_read_only(dir / "old.db")->index_id(), std::nullopt);

  const auto id = Store::open(dir / "old.db")->index_id();
  ASSERT_TRUE(id);
  // 32 lowercase hex characters are the 16 random bytes made by ensure_index_id.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  EXPECT_EQ(Store::open(dir / "old.db")->index_id(), id);
  EXPECT_EQ(Store::open_read_only(dir / "old.db")->index_id(), id);

  // A separate file gets its own id, not a copy of the first.
  const auto other = Store::open(dir / "new.db")->index_id();
  ASSERT_TRUE(other);
  EXPECT_NE(other, id);
}

TEST(Schema, ReadOnlyOpenRefusesWhatIsNoCurrentIndex) {
  fs::TempDir dir;
  const std::string none = dir / "none.db";
  const std::string folder = dir / "folder";
  const std::string text = dir / "notes.txt";
  const std::string empty_db = dir / "empty.db";
  const std::string old_db = dir / "old.db";
  ::mkdir(folder.c_str(), 0700);
  fs::write_file(text, std::string(4096, 'x'));
  // A database without a sessions table gets the same "older version" message as a real old index.
  sql::Connection::open(empty_db, sql::OpenMode::ReadWriteCreate).exec("CREATE TABLE other (x)");
  make_old_index(old_db, true);

  const auto older = [](const std::string& p) {
    return "Lirn index at " + p + " is empty or from an older version \u2014 launch Lirn once to upgrade it";
  };
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {none, "no Lirn index at " + none + " \u2014 run `lirn-cli index` to build it"},
      {folder, "no Lirn index at " + folder + " \u2014 run `lirn-cli index` to build it"},
      {text, "cannot read the index " + text + ": file is not a database"},
      {empty_db, older(empty_db)},
      {old_db, older(old_db)},
  };
  for (const auto& c : cases) {
    // Contents of regular files are saved so the check below can show that the failed open left
    // them unchanged.
    const std::string before = fs::file_info(c.path) && fs::file_info(c.path)->is_regular ? fs::read_file(c.path) : "";
    try {
      Store::open_read_only(c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.message);
    }
    if (!before.empty()) {
      EXPECT_EQ(fs::read_file(c.path), before) << c.path;
    }
  }
  // A read-only open of a missing path creates no file.
  EXPECT_FALSE(fs::file_info(none));
}

TEST(Schema, TwoStoresOnOneFileSeeEachOther) {
  fs::TempDir dir;
  // Two writable stores share one file, and each sees rows the other added.
  auto a = Store::open(dir / "lirn.db");
  auto b = Store::open(dir / "lirn.db");
  a->add_remote_host("devbox");
  b->add_remote_host("other");
  EXPECT_EQ(a->list_remote_hosts().size(), 2u);
  EXPECT_EQ(b->list_remote_hosts().size(), 2u);
}

TEST(Schema, PathsAreNeverReadAsUris) {
  fs::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The name has the form of a SQLite URI, yet it must open as a file of that literal name in the
  // working folder, not as an in-memory database.
  const std::string name = "file:lirn.db?mode=memory";
  Store::open(name)->add_remote_host("devbox");
  EXPECT_TRUE(fs::file_info(dir / name));
  EXPECT_EQ(Store::open_read_only(name)->list_remote_hosts().size(), 1u);
  std::filesystem::current_path(cwd);
}

class DefaultPath : public ::testing::Test {
 protected:
  fs::TempDir data;
  std::string index_dir = data / "lirn";
  std::string index = data / "lirn/lirn.db";
  std::string legacy_dir = data / "jorvo";
  std::string legacy = data / "jorvo/jorvo-rs.db";
  // XDG_DATA_HOME points at the temporary folder, and the legacy folder exists empty with mode
  // 0755, so each test decides which legacy files it holds.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::mkdir(legacy_dir.c_str(), 0755);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  std::vector<std::string> index_dir_entries() {
    std::vector<std::string> out;
    // A missing index folder gives an empty list, so tests can tell "nothing created" from
    // "created but empty".
    if (!fs::file_info(index_dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(index_dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DefaultPath, WithoutAnyIndexNothingIsCreated) {
  EXPECT_EQ(default_db_path(), index);
  EXPECT_EQ(path_or_default(std::nullopt), index);
  EXPECT_EQ(path_or_default("/x/y.db"), "/x/y.db");
  // With no current and no legacy index, only the path is returned and no folder is made.
  EXPECT_FALSE(fs::file_info(index_dir));
}

// The help text gives these two rules as the default.
TEST_F(DefaultPath, WithoutAnAbsoluteXdgDataHomeItIsUnderTheHomeFolder) {
  const fs::TempDir home;
  const auto saved_home = fs::env_non_empty("HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  // Both an empty and a relative XDG_DATA_HOME are ignored in favour of HOME/.local/share.
  for (const char* xdg : {"", "relative/data"}) {
    ::setenv("XDG_DATA_HOME", xdg, 1);
    EXPECT_EQ(default_db_path(), home / ".local/share/lirn/lirn.db") << xdg;
  }
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_db_path(), home / ".local/share/lirn/lirn.db");
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(DefaultPath, AnExistingIndexIsNeverOverwritten) {
  fs::write_file(index, "current");
  fs::write_file(legacy, "legacy");
  fs::write_file(legacy + "-wal", "legacy wal");
  EXPECT_EQ(default_db_path(), index);
  EXPECT_EQ(fs::read_file(index), "current");
  // With lirn.db present, not even the legacy -wal is copied.
  EXPECT_EQ(index_dir_entries(), std::vector<std::string>{"lirn.db"});
}

TEST_F(DefaultPath, OnlyTheFilesPresentAreCopied) {
  fs::write_file(legacy, "legacy main");
  EXPECT_EQ(default_db_path(), index);
  EXPECT_EQ(index_dir_entries(), std::vector<std::string>{"lirn.db"});
  EXPECT_EQ(fs::read_file(index), "legacy main");
  EXPECT_EQ(mode_of(index), 0600u);
  // The copy gets 0600 and its folder 0700, although the legacy folder is 0755.
  EXPECT_EQ(mode_of(index_dir), 0700u);
  EXPECT_EQ(fs::read_file(legacy), "legacy main");  // copied, never moved
}

TEST_F(DefaultPath, AFailedCopyLeavesNothingAndIsRetried) {
  fs::write_file(legacy, "legacy main");
  fs::write_file(legacy + "-shm", "legacy shm");
  ::mkdir((legacy + "-wal").c_str(), 0755);  // exists, but cannot be read as a file
  EXPECT_EQ(default_db_path(), index);
  // The index folder was created but holds nothing, not even a leftover temporary file.
  EXPECT_EQ(index_dir_entries(), std::vector<std::string>{});

  ::rmdir((legacy + "-wal").c_str());
  fs::write_file(legacy + "-wal", "legacy wal");
  EXPECT_EQ(default_db_path(), index);
  // The retry copies all three files, since no lirn.db from the failed attempt stopped it.
  EXPECT_EQ(index_dir_entries(), (std::vector<std::string>{"lirn.db", "lirn.db-shm", "lirn.db-wal"}));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(index + suffix), 0600u) << suffix;
  EXPECT_EQ(fs::read_file(index + "-wal"), "legacy wal");
}

TEST_F(DefaultPath, AnAdoptedIndexKeepsWhatOnlyItsWalHeld) {
  // The open legacy store keeps its write in the WAL, so only copying -wal along with the main
  // file carries the host over.
  auto legacy_store = Store::open(legacy);  // held open: its last write stays in the WAL
  legacy_store->add_remote_host("from-legacy");
  ASSERT_TRUE(fs::file_info(legacy + "-wal"));
  ASSERT_GT(fs::file_info(legacy + "-wal")->size, 0);
  EXPECT_EQ(default_db_path(), index);
  auto adopted = Store::open(index);
  ASSERT_EQ(adopted->list_remote_hosts().size(), 1u);
  EXPECT_EQ(adopted->list_remote_hosts()[0].name, "from-legacy");
}

}  // namespace
}  // namespace lirn
