/*
 * Tests the marks, hidden keys, remote hosts, remote-session removal and location settings of
 * Store against a temporary database. Each test gets a fresh Store and a second raw connection,
 * peek, on the same file. Through peek a test plants rows the public API cannot write, or drops
 * tables, and reads back exact column values. Timing-sensitive tests sleep 2 ms between calls so
 * that now_ms differs from one call to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

class StoreMarks : public ::testing::Test {
 protected:
  fs::TempDir dir;
  std::string path = dir / "lirn.db";
  std::shared_ptr<Store> store = Store::open(path);
  // A separate read-write connection lets tests plant malformed rows, triggers and dropped tables
  // underneath the store.
  sql::Connection peek = sql::Connection::open(path, sql::OpenMode::ReadWrite);

  std::string row(const std::string& q) {
    auto s = peek.prepare(q);
    if (!s.step()) return "<none>";
    std::string out;
    for (int c = 0; c < s.column_count(); ++c) {
      if (c > 0) out += '|';
      out += s.is_null(c) ? "NULL" : s.text(c);
    }
    return out;
  }

  void add_session(const std::string& native, const std::string& host, const std::string& project) {
    SessionMeta m;
    m.agent = AgentId::Codex;
    m.native_id = native;
    m.host = host;
    // The key comes from session_key, so for example native "r1" on host "devbox" becomes
    // "codex:devbox:r1", which later tests match literally.
    m.key = session_key(m.agent, host, native);
    m.project_path = project;
    m.file_path = "/mirror/" + host + "/" + native;
    IndexUnit u;
    u.text = "words of " + native;
    // Each session gets one index unit, so the test that counts messages sees one message per
    // session.
    ASSERT_TRUE(store->write_session_guarded(m, 1, {u}));
  }
};

// Each step's expected value traces the COALESCE rules. For example, step three passes two
// nullopts and keeps "1|1", yet updated_at must still grow.
TEST_F(StoreMarks, UserDataKeepsMarksThatAreNotGiven) {
  struct Step {
    std::optional<bool> favorite, pinned;
    const char* expected;  // favorite|pinned
  };
  const Step steps[] = {
      {true, std::nullopt, "1|0"},
      {std::nullopt, true, "1|1"},
      {std::nullopt, std::nullopt, "1|1"},
      {false, std::nullopt, "0|1"},
      {std::nullopt, false, "0|0"},
  };
  int64_t last_update = 0;
  for (const auto& s : steps) {
    // The pause keeps two consecutive now_ms values from being equal, which EXPECT_GT would
    // reject.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store->set_user_data("codex:any-key", s.favorite, s.pinned);
    EXPECT_EQ(row("SELECT favorite, pinned FROM user_data WHERE session_key = 'codex:any-key'"), s.expected);
    const int64_t updated = std::stoll(row("SELECT updated_at FROM user_data"));
    EXPECT_GT(updated, last_update);
    last_update = updated;
  }
  EXPECT_EQ(row("SELECT COUNT(*) FROM sessions"), "0");  // marks need no session
}

TEST_F(StoreMarks, HiddenKeysNewestFirstWithoutKeylessTombstones) {
  // Row '/e' has a NULL key and row '/f' an empty key, so both must be absent. Row '/d' has a NULL
  // time and must come last as 0. Rows b and c tie at 300 and are ordered by key.
  peek.exec(
      "INSERT INTO tombstones(file_path, key, deleted_at) VALUES"
      " ('/a', 'codex:a', 100), ('/b', 'codex:b', 300), ('/c', 'codex:c', 300),"
      " ('/d', 'codex:d', NULL), ('/e', NULL, 500), ('/f', '', 600)");
  using List = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(store->list_hidden_session_keys(),
            (List{{"codex:b", 300}, {"codex:c", 300}, {"codex:a", 100}, {"codex:d", 0}}));
}

TEST_F(StoreMarks, RemoteHostLifecycle) {
  using std::nullopt;
  store->add_remote_host("zeta");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  store->add_remote_host("me@alpha");
  const std::string zeta_added = row("SELECT added_at FROM remote_hosts WHERE name = 'zeta'");

  store->set_remote_host_enabled("zeta", false);
  // This add must be ignored, so added_at stays as first recorded and enabled stays 0.
  store->add_remote_host("zeta");  // again: no error, row unchanged, still disabled
  EXPECT_EQ(row("SELECT added_at, enabled FROM remote_hosts WHERE name = 'zeta'"), zeta_added + "|0");
  EXPECT_EQ(row("SELECT COUNT(*) FROM remote_hosts"), "2");

  store->record_remote_sync("me@alpha", nullopt);
  const auto ok = store->list_remote_hosts();
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].name, "zeta");  // in the order added
  EXPECT_FALSE(ok[0].enabled);
  EXPECT_EQ(ok[1].name, "me@alpha");
  ASSERT_TRUE(ok[1].last_sync_at);
  const int64_t synced = *ok[1].last_sync_at;

  // The failure keeps the earlier last_sync_at value synced.
  store->record_remote_sync("me@alpha", std::string("ssh: connect refused"));
  EXPECT_EQ(store->list_remote_hosts()[1],
            (RemoteHost{"me@alpha", true, synced, std::string("ssh: connect refused")}));
  store->record_remote_sync("me@alpha", nullopt);
  EXPECT_EQ(store->list_remote_hosts()[1].last_sync_error, nullopt);
  // zeta is disabled, so only me@alpha is listed.
  EXPECT_EQ(store->enabled_remote_host_names(), std::vector<std::string>{"me@alpha"});

  // Unknown hosts are no error.
  store->set_remote_host_enabled("nobody", true);
  store->record_remote_sync("nobody", nullopt);
  store->remove_remote_host("nobody");

  store->remove_remote_host("zeta");
  ASSERT_EQ(store->list_remote_hosts().size(), 1u);
}

TEST_F(StoreMarks, HostsAddedAtTheSameTimeAreListedByName) {
  // 'c' has the smallest added_at. 'a' and 'b' tie at 5 and are sorted by name. An enabled value
  // of 7 reads as true.
  peek.exec("INSERT INTO remote_hosts(name, enabled, added_at) VALUES ('b', 1, 5), ('a', 7, 5), ('c', 0, 1)");
  // A NULL enabled makes strict_int64 fail, so this row is skipped while the others are still
  // listed.
  peek.exec("INSERT INTO remote_hosts(name, enabled, added_at) VALUES ('broken', NULL, 0)");
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& h : store->list_remote_hosts()) got.emplace_back(h.name, h.enabled);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"c", false}, {"a", true}, {"b", true}}));
}

TEST_F(StoreMarks, InvalidHostNamesAreRefusedBeforeAnyWrite) {
  struct Case {
    std::string name, message;
  };
  // Expected messages show debug_quote's escaping, for example the quote and newline in the last
  // case becoming \" and \n.
  const Case cases[] = {
      {"", "invalid host name: \"\""},
      {"-oProxyCommand=x", "invalid host name: \"-oProxyCommand=x\""},
      {"me@-oProxyCommand=x", "invalid host name: \"me@-oProxyCommand=x\""},
      {"dev box", "invalid host name: \"dev box\""},
      {"a\"b\n", "invalid host name: \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    try {
      store->add_remote_host(c.name);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.message);
    }
  }
  // No rejected name reached the table.
  EXPECT_EQ(row("SELECT COUNT(*) FROM remote_hosts"), "0");
}

TEST_F(StoreMarks, RemoteSessionsCountsAndProjects) {
  add_session("l1", "", "/local");
  add_session("r1", "devbox", "/work/b");
  add_session("r2", "devbox", "/work/a");
  add_session("r3", "devbox", "/work/a");
  add_session("r4", "devbox", "");
  add_session("o1", "other", "/o");
  store->set_user_data("codex:devbox:r1", true, std::nullopt);

  // devbox counts r4 even though r4 has no project path. The local session is not counted.
  EXPECT_EQ(store->host_counts(), (std::map<std::string, int64_t>{{"devbox", 4}, {"other", 1}}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // r4's empty path is left out, and the two /work/a sessions collapse into one pair.
  EXPECT_EQ(store->remote_project_paths(), (Pairs{{"devbox", "/work/a"}, {"devbox", "/work/b"}, {"other", "/o"}}));

  store->remove_remote_sessions("devbox");
  EXPECT_EQ(store->host_counts(), (std::map<std::string, int64_t>{{"other", 1}}));
  // Only the devbox messages are gone. The tombstone count and the favorite that follow show that
  // the removal writes no tombstone and keeps user_data.
  EXPECT_EQ(row("SELECT group_concat(session_key) FROM messages"), "codex:l1,codex:other:o1");
  EXPECT_EQ(row("SELECT COUNT(*) FROM tombstones"), "0");
  EXPECT_EQ(row("SELECT favorite FROM user_data WHERE session_key = 'codex:devbox:r1'"), "1");
  // The FTS integrity-check throws if the full-text index no longer matches the messages left
  // after the removal.
  EXPECT_NO_THROW(peek.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));

  store->remove_remote_sessions("other");
  EXPECT_TRUE(store->host_counts().empty());
}

TEST_F(StoreMarks, RemoteSessionRemovalNeverRemovesLocalSessions) {
  add_session("l1", "", "/local");
  add_session("l2", "", "/local");
  add_session("r1", "devbox", "/work");
  add_session("b1", "bad host", "/work");
  // The empty name is that of local sessions.
  EXPECT_THROW(store->remove_remote_sessions(""), Error);
  EXPECT_EQ(row("SELECT COUNT(*) FROM sessions"), "4");
  EXPECT_EQ(row("SELECT COUNT(*) FROM messages"), "4");
  // Any other name is matched exactly, a name that breaks the host-name rule included.
  for (const std::string& name : {std::string(" "), std::string("-o"), std::string("devbox%"), std::string("%"),
                                 std::string(254, 'a')}) {
    store->remove_remote_sessions(name);
  }
  EXPECT_EQ(row("SELECT COUNT(*) FROM sessions"), "4");
  // A stored host with a space in its name can still be cleared, because the name is matched
  // exactly.
  store->remove_remote_sessions("bad host");
  store->remove_remote_sessions("devbox");
  EXPECT_EQ(row("SELECT group_concat(key) FROM sessions"), "codex:l1,codex:l2");
}

TEST_F(StoreMarks, RemoteSessionRemovalIsAllOrNothing) {
  add_session("r1", "devbox", "/a");
  add_session("r2", "devbox", "/a");
  // The trigger fails the delete of the second key only, after r1 may already have been removed in
  // the same transaction.
  peek.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON sessions WHEN old.key = 'codex:devbox:r2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store->remove_remote_sessions("devbox"), Error);
  // Both sessions remain, so the partial removal of r1 was undone.
  EXPECT_EQ(row("SELECT COUNT(*) FROM sessions"), "2");
  EXPECT_EQ(row("SELECT COUNT(*) FROM messages"), "2");
}

TEST_F(StoreMarks, LocationSettings) {
  // 'Codex' and 'nobody' are not accepted agent texts. The blob path X'2F78' fails strict_text, so
  // its row is skipped.
  peek.exec(
      "INSERT INTO custom_roots VALUES ('codex', '/b', 2), ('Codex', '/x', 1), ('pi', '/a', 2), ('hermes', '~/h', 1);"
      "INSERT INTO removed_defaults VALUES ('kiro', 1), ('nobody', 1), ('cursor', 2);"
      "INSERT INTO removed_default_roots VALUES ('omp', '/r2', 9), ('omp', '/r1', 9);"
      "INSERT INTO disabled_locations VALUES ('pi', '/d', 2), ('codex', '/d', 2), ('gemini', '/e', 1);"
      "INSERT INTO disabled_locations VALUES ('codex', X'2F78', 0);");  // a path that is not text
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Ordered by added_at, then path: the time-1 rows "/x" and "~/h" come before the time-2 rows
  // "/a" and "/b".
  EXPECT_EQ(store->list_custom_roots(), (Pairs{{"Codex", "/x"}, {"hermes", "~/h"}, {"pi", "/a"}, {"codex", "/b"}}));
  EXPECT_EQ(store->list_removed_defaults(), (std::vector<std::string>{"cursor", "kiro", "nobody"}));
  EXPECT_EQ(store->list_removed_default_roots(), (Pairs{{"omp", "/r1"}, {"omp", "/r2"}}));
  // The blob row is gone, and the rows tied at disabled_at 2 are ordered by agent, codex before
  // pi.
  EXPECT_EQ(store->list_disabled_locations(), (Pairs{{"gemini", "/e"}, {"codex", "/d"}, {"pi", "/d"}}));

  const auto o = store->location_overrides();
  using Agents = std::vector<std::pair<AgentId, std::string>>;
  // The 'Codex' row is dropped by known_agents, and the remaining order matches list_custom_roots.
  EXPECT_EQ(o.custom_roots, (Agents{{AgentId::Hermes, "~/h"}, {AgentId::Pi, "/a"}, {AgentId::Codex, "/b"}}));
  EXPECT_EQ(o.removed_defaults, (std::vector<AgentId>{AgentId::Cursor, AgentId::Kiro}));
  EXPECT_EQ(o.removed_default_roots, (Agents{{AgentId::Omp, "/r1"}, {AgentId::Omp, "/r2"}}));
}

TEST_F(StoreMarks, LocationOverridesNeverFail) {
  // Dropping two tables makes their listings throw, while removed_defaults stays readable.
  peek.exec("INSERT INTO removed_defaults VALUES ('kiro', 1); DROP TABLE custom_roots; DROP TABLE removed_default_roots");
  EXPECT_THROW(store->list_custom_roots(), Error);
  const auto o = store->location_overrides();
  EXPECT_TRUE(o.custom_roots.empty());
  // The surviving table still yields its entry even though the other two lists failed.
  EXPECT_EQ(o.removed_defaults, std::vector<AgentId>{AgentId::Kiro});
  EXPECT_TRUE(o.removed_default_roots.empty());
}

}  // namespace
}  // namespace lirn
