/*
 * Exercises the Store's session writes on a temporary index, inspecting results through a second
 * read-write connection, `peek`, that queries tables directly and can plant rows, triggers or
 * dropped tables. Helpers build metadata whose key comes from session_key and whose project
 * derives from the native id, and message units with a sequence, role and text. The tests cover
 * rewrites, NUL handling, the guard between files of one key, sources moving between keys, removal
 * and tombstones, rollback on failure, waiting on another writer, parent links, the backfill
 * marker and a read-only store. Most end with FTS5's integrity check so any drift between
 * `messages` and messages_fts fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// Size 10 and updated_at 1000 are fixed; the key is built with an empty host, which the tests
// write as literals such as 'pi:a' and 'grok:c'.
SessionMeta meta_of(AgentId agent, const std::string& native, const std::string& file) {
  SessionMeta m;
  m.agent = agent;
  m.native_id = native;
  m.key = session_key(agent, "", native);
  m.title = "title " + native;
  m.project_path = "/p/" + native;
  m.project_name = native;
  m.file_path = file;
  m.file_size = 10;
  m.updated_at = 1000;
  return m;
}

// The role defaults to user, so most units differ only in sequence and text.
IndexUnit unit(int64_t seq, std::string text, Role role = Role::User) {
  IndexUnit u;
  u.seq = seq;
  u.role = role;
  u.text = std::move(text);
  return u;
}

class StoreWrites : public ::testing::Test {
 protected:
  fs::TempDir dir;
  // Members initialise in declaration order: the directory exists before the path, and Store::open
  // creates the database before `peek` opens it.
  std::string path = dir / "idx/lirn.db";
  std::shared_ptr<Store> store = Store::open(path);
  sql::Connection peek = sql::Connection::open(path, sql::OpenMode::ReadWrite);

  // Fails the test, naming the query, when it yields no row.
  int64_t scalar(const std::string& q) {
    auto s = peek.prepare(q);
    EXPECT_TRUE(s.step()) << q;
    return s.int64(0);
  }
  std::string text(const std::string& q) {
    auto s = peek.prepare(q);
    return s.step() ? s.text(0) : "<none>";
  }
  // The full-text index agrees with `messages` row for row.
  void expect_fts_intact() {
    // FTS5's integrity-check command throws when the full-text index and its content table
    // disagree.
    EXPECT_NO_THROW(peek.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
  }
  int64_t matches(const std::string& word) {
    auto s = peek.prepare("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ?1");
    // The quotes make the word an FTS5 string, so no word is read as query syntax.
    s.bind(1, "\"" + word + "\"");
    s.step();
    return s.int64(0);
  }
};

TEST_F(StoreWrites, RewriteReplacesMessagesAndFullText) {
  const auto m = meta_of(AgentId::Codex, "s1", "/f/a.jsonl");
  ASSERT_TRUE(store->write_session_guarded(m, 100, {unit(0, "alphaword first"), unit(1, "shared text")}));
  ASSERT_TRUE(store->write_session_guarded(m, 100, {unit(0, "betaword second"), unit(1, "shared text"),
                                                    unit(2, "third", Role::Assistant)}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 3);
  // The unique word of the first write is gone from the index, so its entry was deleted along with
  // its row.
  EXPECT_EQ(matches("alphaword"), 0);
  EXPECT_EQ(matches("betaword"), 1);
  // The text written twice matches once, in upper case too: the old entry was deleted and the
  // tokenizer ignores case.
  EXPECT_EQ(matches("SHARED"), 1);
  EXPECT_EQ(text("SELECT role FROM messages WHERE seq = 2"), "assistant");
  expect_fts_intact();
}

// A NUL is stored as a space, in the message and its full-text entry alike. A row that
// an earlier release stored with the NUL (its entry ending there) is replaced cleanly
// when its session is written again.
TEST_F(StoreWrites, ANulIsStoredAsASpaceAndAnEarlierRowGivesWayCleanly) {
  const auto m = meta_of(AgentId::Codex, "s1", "/f/a.jsonl");
  // The length is given because a constructor from a char pointer would stop at the NUL.
  const std::string with_nul("before\0after", 12);
  ASSERT_TRUE(store->write_session_guarded(m, 100, {}));
  // The row and entry are planted directly, with the NUL, as they would stand before the NUL was
  // replaced.
  auto earlier = peek.prepare("INSERT INTO messages(session_key, seq, role, text) VALUES (?1, 0, 'user', ?2)");
  earlier.bind_all(m.key, with_nul).run();
  auto entry = peek.prepare("INSERT INTO messages_fts(rowid, text) VALUES (?1, ?2)");
  entry.bind_all(peek.last_insert_rowid(), with_nul).run();
  // The planted entry stops at the NUL, so the word after it is not indexed.
  EXPECT_EQ(matches("after"), 0);
  expect_fts_intact();

  // The rewrite's delete reads back the stored text with its NUL, which tokenizes as the planted
  // entry did, so the index stays consistent.
  ASSERT_TRUE(store->write_session_guarded(m, 100, {unit(0, with_nul)}));
  EXPECT_EQ(text("SELECT text FROM messages"), "before after");
  EXPECT_EQ(matches("before"), 1);
  EXPECT_EQ(matches("after"), 1);
  expect_fts_intact();
}

TEST_F(StoreWrites, GuardDecidesBetweenFilesOfOneKey) {
  struct Case {
    const char* name;
    const char* stored_file;
    int64_t new_mtime;
    const char* new_file;
    bool written;
  };
  // Each stored file is written at mtime 200; the new mtime decides, and at 200 the smaller path
  // wins.
  const Case cases[] = {
      {"older file skipped", "/f/A", 100, "/f/B", false},
      {"newer file wins", "/f/A", 300, "/f/B", true},
      {"same age, stored sorts first", "/f/A", 200, "/f/B", false},
      {"same age, new sorts first", "/f/B", 200, "/f/A", true},
      {"same age, proper prefix sorts first", "/f/AB", 200, "/f/A", true},
      {"same file always written", "/f/A", 50, "/f/A", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts empty; 'delete-all' clears the full-text index, which deleting from
    // `messages` alone does not.
    peek.exec("DELETE FROM sessions; DELETE FROM messages; INSERT INTO messages_fts(messages_fts) VALUES('delete-all')");
    auto stored = meta_of(AgentId::Codex, "s1", c.stored_file);
    ASSERT_TRUE(store->write_session_guarded(stored, 200, {unit(0, "old words")}));
    auto incoming = meta_of(AgentId::Codex, "s1", c.new_file);
    incoming.title = "new title";
    EXPECT_EQ(store->write_session_guarded(incoming, c.new_mtime, {unit(0, "new words")}), c.written);
    EXPECT_EQ(text("SELECT file_path FROM sessions"), c.written ? c.new_file : c.stored_file);
    EXPECT_EQ(text("SELECT text FROM messages"), c.written ? "new words" : "old words");
    // A refused write keeps the stored mtime of 200.
    EXPECT_EQ(scalar("SELECT file_mtime FROM sessions"), c.written ? c.new_mtime : 200);
    expect_fts_intact();
  }
}

TEST_F(StoreWrites, RewriteKeepsParentUnknownLinesAndMarks) {
  auto parent = meta_of(AgentId::Grok, "p", "/f/p");
  auto child = meta_of(AgentId::Grok, "c", "/f/c");
  ASSERT_TRUE(store->write_session_guarded(parent, 1, {}));
  ASSERT_TRUE(store->write_session_guarded(child, 1, {}));
  // Links child to parent and sets a mark, both of which the later rewrite of the child must leave
  // in place.
  ASSERT_TRUE(store->replace_parent_links(AgentId::Grok, {{child.key, parent.key}}));
  store->set_user_data(child.key, true, true);
  child.title = "renamed";
  // The rewrite upserts the row; parent_key, unknown_lines and user_data are not among the columns
  // it updates.
  ASSERT_TRUE(store->write_session_guarded(child, 2, {unit(0, "x")}));
  EXPECT_EQ(text("SELECT parent_key FROM sessions WHERE key = 'grok:c'"), "grok:p");
  EXPECT_EQ(scalar("SELECT unknown_lines FROM sessions WHERE key = 'grok:c'"), 0);
  EXPECT_EQ(scalar("SELECT favorite + pinned FROM user_data WHERE session_key = 'grok:c'"), 2);
  EXPECT_EQ(text("SELECT title FROM sessions WHERE key = 'grok:c'"), "renamed");
}

TEST_F(StoreWrites, StoredColumnsMatchTheMetadata) {
  auto m = meta_of(AgentId::Codex, "n", "/f/n");
  // With a host the key changes, so it is rebuilt from agent, host and native id.
  m.host = "devbox";
  m.key = session_key(m.agent, m.host, m.native_id);
  m.git_branch = "main";
  m.tokens_used = 42;
  m.model = "gpt";
  m.archived = true;
  m.created_at = 5;
  m.message_count = 7;
  ASSERT_TRUE(store->write_session_guarded(m, 77, {}));
  // The last field shows that an unset source is stored as NULL; file_size 10 comes from meta_of.
  EXPECT_EQ(text("SELECT agent_id || '|' || native_id || '|' || host || '|' || git_branch || '|' || model || '|' ||"
                 " tokens_used || '|' || archived || '|' || created_at || '|' || message_count || '|' ||"
                 " file_mtime || '|' || file_size || '|' || (source IS NULL) FROM sessions"),
            "codex|n|devbox|main|gpt|42|1|5|7|77|10|1");
}

TEST_F(StoreWrites, MetaOnlyUpsertsWithoutTouchingMessages) {
  auto m = meta_of(AgentId::Pi, "a", "/f/a");
  ASSERT_TRUE(store->write_session_guarded(m, 1, {unit(0, "kept words")}));
  m.title = "from batch";
  auto fresh = meta_of(AgentId::Pi, "b", "/f/b");
  // An empty result means no row was skipped.
  EXPECT_TRUE(store->write_meta_only({{m, 9}, {fresh, 3}}).empty());
  // The metadata changed, including the mtime 9, while the messages stayed.
  EXPECT_EQ(text("SELECT title || file_mtime FROM sessions WHERE key = 'pi:a'"), "from batch9");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_key = 'pi:a'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_key = 'pi:b'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 2);
}

TEST_F(StoreWrites, SourceMovingToAnotherKeyDoesNotWedgeTheIndex) {
  const auto old_meta = meta_of(AgentId::Kimi, "old", "/f/shared.jsonl");
  ASSERT_TRUE(store->write_session_guarded(old_meta, 1, {unit(0, "oldtext here")}));
  store->set_user_data(old_meta.key, true, std::nullopt);

  // A batch naming the same file under a new key skips that row and keeps the rest.
  const auto moved = meta_of(AgentId::Kimi, "new", "/f/shared.jsonl");
  const auto other = meta_of(AgentId::Kimi, "other", "/f/other.jsonl");
  // The moved row is skipped because its path is held by 'kimi:old'; the other row is still
  // upserted.
  EXPECT_EQ(store->write_meta_only({{moved, 2}, {other, 2}}), std::vector<std::string>{"kimi:new"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE key IN ('kimi:other', 'kimi:old')"), 2);

  // The guarded write hands the file to the new key, old rows and entries gone.
  ASSERT_TRUE(store->write_session_guarded(moved, 2, {unit(0, "newtext here")}));
  EXPECT_EQ(text("SELECT key FROM sessions WHERE file_path = '/f/shared.jsonl'"), "kimi:new");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_key = 'kimi:old'"), 0);
  EXPECT_EQ(matches("oldtext"), 0);
  // The user's mark on the old key outlives the removal: user_data is kept apart from sessions.
  EXPECT_EQ(scalar("SELECT favorite FROM user_data WHERE session_key = 'kimi:old'"), 1);
  expect_fts_intact();
}

TEST_F(StoreWrites, SourceOfAnotherAgentStaysAUniquenessError) {
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Pi, "a", "/f/x"), 1, {unit(0, "pi words")}));
  // A path held by another agent is not moved, and the failed write leaves the earlier session and
  // its message whole.
  EXPECT_THROW(store->write_session_guarded(meta_of(AgentId::Omp, "a", "/f/x"), 2, {unit(0, "omp")}), Error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  expect_fts_intact();
}

TEST_F(StoreWrites, HideRestoreAndRemove) {
  const auto m = meta_of(AgentId::Codex, "h", "/f/h");
  ASSERT_TRUE(store->write_session_guarded(m, 1, {unit(0, "hidden words"), unit(1, "more")}));
  store->set_user_data(m.key, true, std::nullopt);
  store->remove_session(m.key, true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions") + scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(text("SELECT key FROM tombstones WHERE file_path = '/f/h'"), m.key);
  // A lower bound showing deleted_at is in milliseconds rather than seconds.
  EXPECT_GT(scalar("SELECT deleted_at FROM tombstones"), 1600000000000);
  // The favorite mark survives removal, so restoring the session can bring it back with its mark.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_data"), 1);
  EXPECT_TRUE(store->is_tombstoned("/f/h"));
  EXPECT_TRUE(store->is_key_tombstoned(m.key));
  expect_fts_intact();

  store->restore_session(m.key);
  EXPECT_FALSE(store->is_tombstoned("/f/h"));
  EXPECT_FALSE(store->is_key_tombstoned(m.key));

  // A key not in the index and an empty list both leave no tombstone.
  store->remove_session("codex:not-indexed", true);
  store->remove_sessions({}, true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tombstones"), 0);
}

TEST_F(StoreWrites, RemovalIsAllOrNothing) {
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "a", "/f/a"), 1, {unit(0, "aaa")}));
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "b", "/f/b"), 1, {unit(0, "bbb")}));
  // The trigger aborts only the second key's delete, after the first key's rows are already gone
  // inside the transaction.
  peek.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON sessions WHEN old.key = 'codex:b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store->remove_sessions({"codex:a", "codex:b"}, true), Error);
  // Both sessions, their messages and no tombstone remain: the first removal was rolled back with
  // the second.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tombstones"), 0);
  expect_fts_intact();
}

TEST_F(StoreWrites, FailedWriteLeavesThePreviousSession) {
  const auto m = meta_of(AgentId::Codex, "f", "/f/f");
  ASSERT_TRUE(store->write_session_guarded(m, 1, {unit(0, "before")}));
  // The trigger refuses the second message, after the old rows were deleted and the first new one
  // inserted.
  peek.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.text = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store->write_session_guarded(m, 2, {unit(0, "after"), unit(1, "poison")}), Error);
  // The whole rewrite rolled back, leaving the old message and mtime 1.
  EXPECT_EQ(text("SELECT group_concat(text) FROM messages"), "before");
  EXPECT_EQ(scalar("SELECT file_mtime FROM sessions"), 1);
  expect_fts_intact();
  // The writer connection is usable again afterwards.
  EXPECT_TRUE(store->write_session_guarded(m, 3, {unit(0, "after")}));
  expect_fts_intact();
}

TEST_F(StoreWrites, WriteWaitsForAnotherWriterInsteadOfFailing) {
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "w", "/f/w"), 1, {unit(0, "one")}));
  auto other = sql::Connection::open(path, sql::OpenMode::ReadWrite);
  // The other connection holds the write lock for about 300 ms before committing.
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE sessions SET title = 'by other'");
  std::jthread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "w", "/f/w"), 2, {unit(0, "two")}));
  // The write waited for the lock; 250 ms leaves slack under the 300 ms sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  holder.join();
  EXPECT_EQ(text("SELECT text FROM messages"), "two");
}

TEST_F(StoreWrites, KnownFilesAndSources) {
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "b", "/f/b"), 5, {}));
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "a", "/f/a"), 6, {}));
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Pi, "c", "/f/c"), 7, {}));
  const auto known = store->known_files();
  ASSERT_EQ(known.size(), 3u);
  // The file's mtime, the size 10 from meta_of and its key.
  EXPECT_EQ(known.at("/f/a"), (KnownFile{6, 10, "codex:a"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Sorted by key, with the Pi session left out.
  EXPECT_EQ(store->session_sources_for_agent(AgentId::Codex), (Pairs{{"codex:a", "/f/a"}, {"codex:b", "/f/b"}}));

  // A NULL mtime makes the strict getter throw, failing the whole call.
  peek.exec("UPDATE sessions SET file_mtime = NULL WHERE key = 'pi:c'");
  EXPECT_THROW(store->known_files(), Error);
}

TEST_F(StoreWrites, ParentLinks) {
  for (const char* id : {"p", "c1", "c2", "q"}) {
    ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Grok, id, std::string("/f/") + id), 1, {}));
  }
  for (const char* id : {"np", "bare"}) {
    auto noproj = meta_of(AgentId::Grok, id, std::string("/f/") + id);
    noproj.project_path = "";
    noproj.project_name = "";
    ASSERT_TRUE(store->write_session_guarded(noproj, 1, {}));
  }
  ASSERT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "x", "/f/x"), 1, {}));

  using Links = std::vector<std::pair<std::string, std::string>>;
  // Of five pairs only two link: c1 to p and np to p.
  EXPECT_TRUE(store->replace_parent_links(AgentId::Grok, Links{
                                                             {"grok:c1", "grok:p"},
                                                             {"grok:c1", "grok:q"},   // second pair for c1: ignored
                                                             {"grok:q", "grok:q"},    // self-link: dropped
                                                             {"grok:c2", "codex:x"},  // other agent: ignored
                                                             {"grok:np", "grok:p"},
                                                         }));
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(store->parent_links_for_agent(AgentId::Grok), (Map{{"grok:c1", "grok:p"}, {"grok:np", "grok:p"}}));
  // c1 took its parent's project path and name.
  EXPECT_EQ(text("SELECT project_path || '|' || project_name FROM sessions WHERE key = 'grok:c1'"), "/p/p|p");
  // np, which had no project, took its parent's.
  EXPECT_EQ(text("SELECT project_path FROM sessions WHERE key = 'grok:np'"), "/p/p");
  // c2's parent belongs to another agent, so c2 kept its own project.
  EXPECT_EQ(text("SELECT project_path FROM sessions WHERE key = 'grok:c2'"), "/p/c2");

  // The same two links again: nothing changed, so false.
  EXPECT_FALSE(store->replace_parent_links(AgentId::Grok, Links{{"grok:c1", "grok:p"}, {"grok:np", "grok:p"}}));
  EXPECT_TRUE(store->replace_parent_links(AgentId::Grok, Links{{"grok:c1", "grok:p"}}));
  // np was not listed this time, so its link was cleared.
  EXPECT_EQ(text("SELECT parent_key FROM sessions WHERE key = 'grok:np'"), "");
  EXPECT_TRUE(store->replace_parent_links(AgentId::Grok, Links{{"grok:c1", "grok:q"}}));  // re-pointed

  // A parent without a project leaves the child's own.
  EXPECT_TRUE(store->replace_parent_links(AgentId::Grok, Links{{"grok:c2", "grok:bare"}}));
  // The parent's empty project is ignored, so the child keeps its own while still linked.
  EXPECT_EQ(text("SELECT project_path || '|' || parent_key FROM sessions WHERE key = 'grok:c2'"), "/p/c2|grok:bare");
}

TEST_F(StoreWrites, GrokBackfillMarker) {
  EXPECT_FALSE(store->needs_grok_parent_backfill());
  // The marker row is planted directly.
  peek.exec("INSERT INTO schema_meta(key, value) VALUES ('grok_parent_backfill', '1')");
  EXPECT_TRUE(store->needs_grok_parent_backfill());
  store->finish_grok_parent_backfill();
  EXPECT_FALSE(store->needs_grok_parent_backfill());
}

TEST_F(StoreWrites, ChecksAnswerFalseWhenTheQueryFails) {
  // Dropping the tables makes every query of these checks fail.
  peek.exec("DROP TABLE tombstones; DROP TABLE schema_meta");
  EXPECT_FALSE(store->is_tombstoned("/f/a"));
  EXPECT_FALSE(store->is_key_tombstoned("k"));
  EXPECT_FALSE(store->needs_grok_parent_backfill());
}

TEST_F(StoreWrites, WritersFailOnAReadOnlyStore) {
  auto ro = Store::open_read_only(path);
  EXPECT_TRUE(ro->read_only());
  try {
    ro->write_session_guarded(meta_of(AgentId::Codex, "r", "/f/r"), 1, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message comes from SQLite when the write is tried on the read-only connection.
    EXPECT_EQ(e.full(), "attempt to write a readonly database");
  }
  EXPECT_THROW(ro->remove_session("codex:r", true), Error);
}

TEST(WriteSessionTx, ManySessionsInsideOneOuterTransaction) {
  fs::TempDir dir;
  auto conn = open_conn(dir / "build.db");
  {
    sql::Transaction outer(conn, sql::Begin::Immediate);
    for (int i = 0; i < 3; ++i) {
      sql::Savepoint sp(conn, "one_session");
      auto m = meta_of(AgentId::Codex, "s" + std::to_string(i), "/f/" + std::to_string(i));
      write_session_tx(conn, m, i, {unit(0, "text of " + std::to_string(i))});
      // The savepoint not released is undone when it goes out of scope, so the second session is
      // not committed.
      if (i != 1) sp.release();  // the second one is abandoned
    }
    outer.commit();
  }
  auto s = conn.prepare("SELECT group_concat(key) FROM (SELECT key FROM sessions ORDER BY key)");
  ASSERT_TRUE(s.step());
  // Only the sessions whose savepoints were released remain.
  EXPECT_EQ(s.text(0), "codex:s0,codex:s2");
  // The full-text index also dropped the abandoned session's entry, so it still agrees with the
  // messages.
  EXPECT_NO_THROW(conn.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
}

}  // namespace
}  // namespace lirn
