/*
 * Tests the OpenCode adapter against temporary agent homes. It covers discovery of store paths
 * from the home, XDG_DATA_HOME and OPENCODE_DB, and listing from the older session table and the
 * newer session_v2 table. It also checks metadata such as source label, model, times and tokens,
 * plus custom roots, root exclusion, and the reporting of rows or stores that cannot be read. Each
 * test constructs EnvClear before anything else, builds stores with OcStore, and reads them back
 * through a freshly made adapter.
 */
#include "lirn/adapters/opencode/opencode.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lirn/adapters/opencode/store_testing.hpp"
#include "lirn/adapters/sqlite_ro_testing.hpp"
#include "lirn/util/error.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

using opencode::testing::OcStore;
using opencode::testing::Schema;
using opencode::testing::SessionSql;

// Store paths relative to the agent home; the default root holds these two files.
constexpr const char* kDb = ".local/share/opencode/opencode.db";
constexpr const char* kNextDb = ".local/share/opencode/opencode-next.db";

// Unsets the two variables discovery reads and restores nothing, so tests set them only after
// constructing it.
struct EnvClear {
  EnvClear() {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("OPENCODE_DB");
  }
};

// With no store file anywhere, both default paths are still roots, in this order.
TEST(OpencodeDiscovery, DefaultRootHasBothStoresEvenWhenMissing) {
  EnvClear env;
  testing::AgentHome home;
  OpencodeAdapter a;
  EXPECT_EQ(a.data_roots(), (std::vector<std::string>{home / ".local/share/opencode/opencode.db",
                                                      home / ".local/share/opencode/opencode-next.db"}));
}

TEST(OpencodeDiscovery, XdgRootAndOpencodeDb) {
  EnvClear env;
  testing::AgentHome home;
  // An XDG folder without store files leaves the default root.
  ::setenv("XDG_DATA_HOME", (home / "xdg-empty").c_str(), 1);
  EXPECT_EQ(OpencodeAdapter().data_roots().front(), home / ".local/share/opencode/opencode.db");
  // One holding "opencode-next.db" becomes the root; the default root's files follow only when they exist.
  home.write("xdg/opencode/opencode-next.db", "", 1);
  home.write(".local/share/opencode/opencode.db", "", 1);
  ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
  // Both XDG paths come first, in known-path order, though only opencode-next.db exists there. The
  // default root adds only its existing opencode.db.
  EXPECT_EQ(OpencodeAdapter().data_roots(),
            (std::vector<std::string>{home / "xdg/opencode/opencode.db", home / "xdg/opencode/opencode-next.db",
                                      home / ".local/share/opencode/opencode.db"}));
  // A relative OPENCODE_DB resolves against the root and, equal to a root store, comes once and first.
  ::setenv("OPENCODE_DB", "opencode-next.db", 1);
  // opencode-next.db now leads, because OPENCODE_DB is pushed before the root's known paths.
  EXPECT_EQ(OpencodeAdapter().data_roots(),
            (std::vector<std::string>{home / "xdg/opencode/opencode-next.db", home / "xdg/opencode/opencode.db",
                                      home / ".local/share/opencode/opencode.db"}));
  // One that cannot be examined is kept, so that listing names why; one not there is left out.
  ASSERT_EQ(::symlink("loop.db", (home / "loop.db").c_str()), 0);
  ::setenv("OPENCODE_DB", (home / "loop.db").c_str(), 1);
  EXPECT_EQ(OpencodeAdapter().data_roots().front(), home / "loop.db");
  ListingReport report;
  OpencodeAdapter().list_session_files(report);
  const auto& said = report.unreadable();
  const auto loop = std::find_if(said.begin(), said.end(), [&](const auto& u) { return u.path == home / "loop.db"; });
  ASSERT_NE(loop, said.end());
  EXPECT_EQ(loop->error, "Too many levels of symbolic links");
  ::setenv("OPENCODE_DB", (home / "none.db").c_str(), 1);
  // A missing OPENCODE_DB file and ":memory:" each leave only the three root paths.
  EXPECT_EQ(OpencodeAdapter().data_roots().size(), 3u);
  ::setenv("OPENCODE_DB", ":memory:", 1);
  EXPECT_EQ(OpencodeAdapter().data_roots().size(), 3u);
}

// ses_v1 lists through its part row and ses_both through its session_message row. ses_child is not
// a root session and ses_empty holds no content, so two refs remain.
TEST(OpencodeListing, RowsFromBothGenerations) {
  EnvClear env;
  testing::AgentHome home;
  OcStore db(home / kDb, Schema::Both);
  SessionSql v1{.id = "ses_v1"};
  v1.time_updated = std::nullopt;
  v1.time_created = std::nullopt;
  db.session(v1);
  db.part("p1", "m1", "ses_v1", R"({"type":"text","text":"hi"})");
  db.session({.id = "ses_both"});
  // The same id in both tables: the session_v2 row's title and version show in the metadata.
  db.session({.id = "ses_both", .title = "v2 title", .version = "2.0.1"}, "session_v2");
  db.session_message("ses_both", 1, "user", R"({"text":"hello"})");
  db.session({.id = "ses_child", .parent_id = "ses_v1"});
  db.part("p2", "m2", "ses_child", R"({"type":"text","text":"child"})");
  db.session({.id = "ses_empty"});

  OpencodeAdapter a;
  auto refs = a.list_session_files();
  ASSERT_EQ(refs.size(), 2u);
  std::sort(refs.begin(), refs.end(), [](auto& x, auto& y) { return x.native_id < y.native_id; });
  EXPECT_EQ(refs[0].native_id, "ses_both");
  // A session's path is the store path with "#" and the id appended.
  EXPECT_EQ(refs[0].path, db.path() + "#ses_both");
  EXPECT_EQ(refs[1].native_id, "ses_v1");
  // NULL times give a zero mtime. The size is the length of the single part's JSON text.
  EXPECT_EQ(refs[1].mtime_ms, 0);
  EXPECT_EQ(refs[1].size, static_cast<int64_t>(std::string(R"({"type":"text","text":"hi"})").size()));

  const auto metas = a.quick_meta(refs);
  ASSERT_TRUE(metas.has_value());
  const SessionMeta& both = metas->at(refs[0].path);
  EXPECT_EQ(both.title, "v2 title");
  // Version 2.0.1 gives the "opencode2" source label.
  EXPECT_EQ(both.source, "opencode2");
  // SessionSql's default token counts sum to 35; the later tests that void tokens_input get 25.
  EXPECT_EQ(both.tokens_used, 35);
  EXPECT_EQ(both.key, "opencode:ses_both");
  const SessionMeta& old = metas->at(refs[1].path);
  EXPECT_EQ(old.updated_at, 0);
  EXPECT_EQ(old.created_at, 0);
  EXPECT_EQ(old.source, std::nullopt);
  EXPECT_EQ(old.project_name, "app");

  // A child session asked for directly gets no metadata entry.
  SessionFileRef child{"ses_child", db.path() + "#ses_child", 1, 1, AgentId::Opencode};
  EXPECT_EQ(a.quick_meta({child})->count(child.path), 0u);
}

// A newer-generation row without an id names no session: it used to hide every session
// of the older table.
TEST(OpencodeListing, ANullIdInTheNewerTableHidesNoOlderSession) {
  EnvClear env;
  testing::AgentHome home;
  OcStore db(home / kDb, Schema::Both);
  db.session({.id = "ses_v1"});
  db.part("p1", "m1", "ses_v1", R"({"type":"text","text":"hi"})");
  db.session({.id = "ses_v2"}, "session_v2");
  db.session_message("ses_v2", 1, "user", R"({"text":"hello"})");
  db.conn().exec("INSERT INTO session_v2 (id, title) VALUES (NULL, 'no id')");
  ListingReport report;
  auto refs = OpencodeAdapter().list_session_files(report);
  std::vector<std::string> ids;
  for (const auto& ref : refs) ids.push_back(ref.native_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ses_v1", "ses_v2"}));
  EXPECT_EQ(report.skipped_rows(), 1u);  // the row without an id
}

// A session of one generation is read from the other only where both hold its id byte
// for byte: a NOCASE id column, in either table, used to hide the older "Ses" behind the
// newer "ses" in the listing, or make it listed but never read ("not in db").
TEST(OpencodeListing, GenerationsShareASessionOnlyByItsIdsBytes) {
  EnvClear env;
  // Each pass replaces one table with a copy whose id compares case-insensitively, while the other
  // table stays byte-exact.
  for (const char* nocase : {"session", "session_v2"}) {
    SCOPED_TRACE(nocase);
    testing::AgentHome home;
    OcStore db(home / kDb, Schema::Both);
    // The old table is renamed aside, not dropped, and the new one has the same columns with
    // COLLATE NOCASE on id.
    db.conn().exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_was; CREATE TABLE {0} (id TEXT COLLATE NOCASE PRIMARY "
                               "KEY, parent_id TEXT, directory TEXT, title TEXT, version TEXT, model TEXT, "
                               "tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER, "
                               "time_created INTEGER, time_updated INTEGER, time_archived INTEGER)",
                               nocase));
    db.session({.id = "Ses", .title = "older"});
    db.message("m1", "Ses", 1, R"({"role":"user"})");
    db.part("p1", "m1", "Ses", R"({"type":"text","text":"older text"})");
    db.session({.id = "ses", .title = "newer"}, "session_v2");
    db.session_message("ses", 1, "user", R"({"text":"newer text"})");
    db.session({.id = "both", .title = "older both"});
    db.session({.id = "both", .title = "newer both"}, "session_v2");
    db.session_message("both", 1, "user", R"({"text":"both text"})");

    OpencodeAdapter a;
    auto refs = a.list_session_files();
    std::sort(refs.begin(), refs.end(), [](auto& x, auto& y) { return x.native_id < y.native_id; });
    std::vector<std::string> read;
    for (const auto& ref : refs) {
      const auto t = a.parse_transcript(ref);
      read.push_back(ref.native_id + ": " + t.meta.title + ": " + (t.messages.empty() ? "" : t.messages[0].text));
    }
    // "Ses" and "ses" stay two sessions, each read from its own table, while "both" takes its
    // title from session_v2.
    EXPECT_EQ(read, (std::vector<std::string>{"Ses: older: older text", "both: newer both: both text",
                                              "ses: newer: newer text"}));
  }
}

TEST(OpencodeListing, StoreWithoutMessageTablesListsNothing) {
  EnvClear env;
  testing::AgentHome home;
  OcStore db(home / kDb, Schema::V1);
  // Without the part table, no session of the older table has content, so nothing is listed.
  db.conn().exec("DROP TABLE part");
  db.session({.id = "ses_a"});
  EXPECT_TRUE(OpencodeAdapter().list_session_files().empty());
}

TEST(OpencodeMeta, ModelAndSourceLabel) {
  struct Case {
    std::string db_name, version, model;
    std::optional<std::string> want_source, want_model;
  };
  // Version 2.0.0, a -beta or -next version, or an opencode-next.db store gives "opencode2". The
  // model is the JSON "id" only when it is a non-blank string. An empty id, a full-width space, a
  // number or text that is not JSON gives none.
  const std::vector<Case> cases = {
      {"opencode.db", "1.4.2", R"({"id":"claude-x","provider":"a"})", std::nullopt, "claude-x"},
      {"opencode.db", "2.0.0", "not json", "opencode2", std::nullopt},
      {"opencode.db", "1.0-beta", R"({"id":5})", "opencode2", std::nullopt},
      {"opencode.db", "1.4.2", R"({"id":""})", std::nullopt, std::nullopt},
      {"opencode.db", "1.4.2", R"({"id":" \u3000 "})", std::nullopt, std::nullopt},
      {"opencode.db", "1.0-next", "", "opencode2", std::nullopt},
      {"opencode-next.db", "1.4.2", "", "opencode2", std::nullopt},
  };
  for (const auto& c : cases) {
    opencode::OcRow row{.id = "s", .model = c.model, .version = c.version};
    SessionFileRef ref{"s", "/d/" + c.db_name + "#s", 1741000000000, 9, AgentId::Opencode};
    const SessionMeta m = opencode::build_meta(ref, row, "/d/" + c.db_name, 0);
    EXPECT_EQ(m.source, c.want_source) << c.version;
    EXPECT_EQ(m.model, c.want_model) << c.model;
    EXPECT_EQ(m.title, "Untitled");
    // The row carries no time of its own, and created_at equals the ref's mtime.
    EXPECT_EQ(m.created_at, 1741000000000);
  }
}

// A store that is not a database makes quick_meta give none. Once a readable store exists, the
// result is an empty map, since that store does not hold the ref.
TEST(OpencodeMeta, QuickMetaNoneWhenNoStoreReadable) {
  EnvClear env;
  testing::AgentHome home;
  home.write(kDb, "not a database at all, just text", 1);
  const std::string bad = home / kDb;
  SessionFileRef ref{"s", bad + "#s", 1, 1, AgentId::Opencode};
  EXPECT_EQ(OpencodeAdapter().quick_meta({ref}), std::nullopt);
  OcStore good(home / kNextDb, Schema::V2);
  good.session({.id = "s"}, "session_v2");
  const auto metas = OpencodeAdapter().quick_meta({ref});
  ASSERT_TRUE(metas.has_value());
  EXPECT_TRUE(metas->empty());
}

TEST(OpencodeRoots, CustomRootAndExclusion) {
  EnvClear env;
  testing::AgentHome home;
  OpencodeAdapter a;
  // Excluding every root still yields an adapter, with no roots.
  const auto ex = a.excluding_data_roots(a.data_roots());
  ASSERT_TRUE(ex.has_value());
  EXPECT_TRUE((*ex)->data_roots().empty());
  EXPECT_TRUE(a.supports_individual_root_removal());

  // A folder with an opencode subfolder maps to that subfolder's two known files, and a store file
  // maps to itself alone. A folder without an opencode subfolder is taken as the data folder.
  home.write("mirror/opencode/opencode.db", "", 1);
  EXPECT_EQ(a.with_custom_root(home / "mirror")->data_roots(),
            (std::vector<std::string>{home / "mirror/opencode/opencode.db", home / "mirror/opencode/opencode-next.db"}));
  EXPECT_EQ(a.with_custom_root(home / "mirror/opencode/opencode.db")->data_roots(),
            (std::vector<std::string>{home / "mirror/opencode/opencode.db"}));
  EXPECT_EQ(a.with_custom_root(home / "plain")->data_roots(),
            (std::vector<std::string>{home / "plain/opencode.db", home / "plain/opencode-next.db"}));
}

// One mistyped row used to empty its whole store's listing (and the scan then removed
// every session of it). A value of another type in an optional column is now absent, a
// row without a text id is passed over and counted, and a store that cannot be read is
// reported, not listed as empty.
TEST(OpencodeListing, ReadFailuresAreReportedNotListedAsEmpty) {
  EnvClear env;
  testing::AgentHome home;
  OcStore db(home / kDb, Schema::V1);
  for (const char* id : {"ses_a", "ses_b", "ses_c", "ses_d"}) {
    db.session({.id = id});
    db.part(std::string("p_") + id, "m", id, R"({"type":"text","text":"hi"})");
  }
  // ses_b gets a text time and a fractional token count, and ses_d gets a blob id. The first two
  // values count as absent, while the blob row is skipped and counted.
  db.conn().exec("UPDATE session SET time_updated = 'soon', tokens_input = 2.5 WHERE id = 'ses_b'");
  db.conn().exec("UPDATE session SET id = X'00' WHERE id = 'ses_d'");
  OpencodeAdapter a;
  ListingReport report;
  const auto refs = a.list_session_files(report);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[1].native_id, "ses_b");
  // 'soon' is no time, so ses_b lists with mtime 0.
  EXPECT_EQ(refs[1].mtime_ms, 0);
  EXPECT_TRUE(report.unreadable().empty());
  EXPECT_EQ(report.skipped_rows(), 1u);
  EXPECT_EQ(a.quick_meta(refs)->size(), 3u);
  const auto parsed = a.parse_transcript(refs[1]);
  // The non-integer tokens_input adds nothing, leaving 20 + 5.
  EXPECT_EQ(parsed.meta.tokens_used, 20 + 5);
  EXPECT_EQ(parsed.meta.created_at, 1700000000000);
  // With time_updated unusable, updated_at comes out equal to created_at.
  EXPECT_EQ(parsed.meta.updated_at, 1700000000000);

  // A store without its session table is reported unreadable with that reason, lists nothing, and
  // makes quick_meta give none.
  db.conn().exec("DROP TABLE session");
  fs::set_mtime_ms(db.path(), 2000000000000);
  ListingReport dropped;
  EXPECT_TRUE(a.list_session_files(dropped).empty());
  ASSERT_EQ(dropped.unreadable().size(), 1u);
  EXPECT_EQ(dropped.unreadable()[0].path, db.path());
  EXPECT_EQ(dropped.unreadable()[0].error, "opencode database has no session table");
  EXPECT_EQ(a.quick_meta(refs), std::nullopt);

  // 4096 bytes of 'x' make a file that SQLite rejects as not a database.
  fs::write_file(db.path(), std::string(4096, 'x'));
  ListingReport garbage;
  EXPECT_TRUE(a.list_session_files(garbage).empty());
  ASSERT_EQ(garbage.unreadable().size(), 1u);
  EXPECT_EQ(garbage.unreadable()[0].error, "file is not a database");
}

// Times outside 1990 to tomorrow count as absent instead of pinning a session first or
// last; a negative token count adds nothing.
TEST(OpencodeMeta, ImplausibleTimesAndNegativeTokensAreAbsent) {
  EnvClear env;
  testing::AgentHome home;
  // 1700000000 read as milliseconds falls early in 1970, before 1990, and 1700000000000000000 lies
  // far past tomorrow, so both times are dropped.
  OcStore db(home / kDb, Schema::V1);
  SessionSql s{.id = "ses_t"};
  s.time_created = 1700000000;            // seconds where milliseconds belong
  s.time_updated = 1700000000000000000;   // nanoseconds
  s.tokens_input = -10;
  db.session(s);
  db.part("p", "m", "ses_t", R"({"type":"text","text":"hi"})");
  OpencodeAdapter a;
  const auto refs = a.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].mtime_ms, 0);
  const SessionMeta meta = a.quick_meta(refs)->at(refs[0].path);
  EXPECT_EQ(meta.created_at, 0);
  EXPECT_EQ(meta.updated_at, 0);
  // The -10 input count adds nothing, leaving 25.
  EXPECT_EQ(meta.tokens_used, 25);
}

// Relative XDG_DATA_HOME, OPENCODE_DB and custom roots are made absolute when the adapter
// is made, so session paths still name the store from another working folder.
TEST(OpencodeDiscovery, RelativeRootsBecomeAbsolute) {
  EnvClear env;
  testing::AgentHome home;
  OcStore db(home / "xdg/opencode/opencode.db", Schema::V1);
  db.session({.id = "ses_r"});
  db.message("m", "ses_r", 1, R"({"role":"user"})");
  db.part("p", "m", "ses_r", R"({"type":"text","text":"hi"})");
  std::unique_ptr<OpencodeAdapter> a;
  AdapterPtr custom;
  {
    // WorkingFolder changes the working folder for this block only. The adapter and custom root
    // are made inside it and checked after it is restored.
    const testing::WorkingFolder here(home.path());
    ::setenv("XDG_DATA_HOME", "xdg", 1);
    ::setenv("OPENCODE_DB", "other.db", 1);
    home.write("xdg/opencode/other.db", "", 1);
    a = std::make_unique<OpencodeAdapter>();
    custom = a->with_custom_root("xdg");
  }
  // "other.db" resolves against the XDG root and comes first, followed by the root's known files.
  EXPECT_EQ(a->data_roots(), (std::vector<std::string>{home / "xdg/opencode/other.db", db.path(),
                                                       home / "xdg/opencode/opencode-next.db"}));
  EXPECT_EQ(custom->data_roots(), (std::vector<std::string>{db.path(), home / "xdg/opencode/opencode-next.db"}));
  const auto refs = a->list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].path, db.path() + "#ses_r");
  // A session listed under the absolute store path is still read from outside that folder.
  EXPECT_EQ(a->parse_transcript(refs[0]).messages.size(), 1u);
}

}  // namespace
}  // namespace lirn
