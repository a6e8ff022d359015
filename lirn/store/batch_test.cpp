/*
 * Checks that Store::Batch leaves the same database, rows and full-text terms alike, as the
 * store's own per-call writes given the same calls. fresh() adds triggers that make a write fail
 * midway, and run_script sends one fixed sequence of writes through a Writes set of callbacks,
 * logging each answer. The two paths are compared log against log, then dump against dump; other
 * tests cover held full-text groups, a transaction lost whole, and the writer lock.
 */
#include "lirn/store/batch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "lirn/store/index_dump_test_support.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

using store_test::dump_index;
using store_test::fts_integrity;
using ::testing::ElementsAre;

// The key comes from agent and native id alone while file_path is taken as given, so two keys can
// be made to claim one file.
SessionMeta meta_of(AgentId agent, const std::string& native, const std::string& file, std::string title = "") {
  SessionMeta m;
  m.agent = agent;
  m.native_id = native;
  m.key = session_key(agent, "", native);
  m.title = title.empty() ? "title " + native : std::move(title);
  m.project_path = "/p/" + native;
  m.project_name = native;
  m.file_path = file;
  m.file_size = 10;
  return m;
}

std::vector<IndexUnit> units_of(std::vector<std::string> texts) {
  std::vector<IndexUnit> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    IndexUnit u;
    u.seq = static_cast<int64_t>(i);
    u.role = i % 2 ? Role::Assistant : Role::User;
    u.text = std::move(texts[i]);
    out.push_back(std::move(u));
  }
  return out;
}

// Writes that fail from inside the database, after earlier rows of the same session
// are in: a row "poison" aborts its statement, a row "rollback-all" the whole transaction.
void add_failing_triggers(const std::string& path) {
  // A separate connection suffices: triggers are part of the database schema, so the store's own
  // connections fire them too.
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWrite);
  // In SQLite, RAISE(ABORT) undoes only the failing INSERT and leaves the transaction open, while
  // RAISE(ROLLBACK) ends the whole transaction.
  conn.exec(
      "CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.text = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;"
      "CREATE TRIGGER rollback_all BEFORE INSERT ON messages WHEN NEW.text = 'rollback-all' "
      "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by the database'); END;");
}

// The same three writes, through the store's own transactions or through a batch.
struct Writes {
  std::function<bool(const SessionMeta&, int64_t, const std::vector<IndexUnit>&)> session;
  std::function<std::vector<std::string>(const std::vector<std::pair<SessionMeta, int64_t>>&)> meta_only;
  std::function<void(const std::string&)> remove;
};

// Every kind of write a scan makes, including ones the guard skips and ones that fail
// midway; gives what each call answered.
std::vector<std::string> run_script(const Writes& w) {
  std::vector<std::string> log;
  // A thrown exception becomes an "error <what>" entry instead of ending the script, so later
  // steps still run.
  auto record = [&](const char* step, const std::function<std::string()>& call) {
    try {
      log.push_back(std::string(step) + ": " + call());
    } catch (const std::exception& e) {
      log.push_back(std::string(step) + ": error " + e.what());
    }
  };
  auto session = [&](const SessionMeta& m, int64_t mtime, std::vector<std::string> texts) {
    return w.session(m, mtime, units_of(std::move(texts))) ? "written" : "skipped";
  };
  const auto a = meta_of(AgentId::Codex, "a", "/f/a");
  record("new", [&] { return session(a, 100, {"alpha apple", "alpha answer"}); });
  record("second", [&] { return session(meta_of(AgentId::Codex, "b", "/f/b"), 100, {"bravo banana"}); });
  record("quick rows", [&] {
    // Three quick rows: a new key c, a renamed a, and a new key x on b's file; the expected log
    // reports exactly one of them skipped.
    const auto skipped = w.meta_only({{meta_of(AgentId::Codex, "c", "/f/c"), 0},
                                      {meta_of(AgentId::Codex, "a", "/f/a", "renamed a"), 0},
                                      {meta_of(AgentId::Codex, "x", "/f/b"), 0}});
    return "skipped " + std::to_string(skipped.size());
  });
  record("rewrite", [&] { return session(a, 100, {"alpha again", "aardvark"}); });
  // Key a again, from another file with mtime 50, below the 100 already stored: the expected log
  // has it skipped.
  record("older copy", [&] { return session(meta_of(AgentId::Codex, "a", "/f/a-old"), 50, {"stale"}); });
  // A new key d on b's file with a later mtime is written, and b does not survive it: the final
  // index holds only a, d and g.
  record("moved source", [&] { return session(meta_of(AgentId::Codex, "d", "/f/b"), 200, {"delta dune"}); });
  // Another agent's session on the same file fails on the unique file_path column instead of
  // taking the file over.
  record("path of another agent", [&] { return session(meta_of(AgentId::ClaudeCode, "e", "/f/b"), 200, {"echo"}); });
  // foxtrot goes in before the poison row aborts, yet f is not in the final index: the call is
  // undone whole.
  record("fails midway", [&] { return session(meta_of(AgentId::Codex, "f", "/f/f"), 100, {"foxtrot", "poison"}); });
  record("rewrite fails midway", [&] { return session(a, 100, {"alpha lost", "poison"}); });
  record("remove", [&] {
    w.remove("codex:c");
    return std::string("done");
  });
  record("after failures", [&] { return session(meta_of(AgentId::Codex, "g", "/f/g"), 100, {"golf green"}); });
  return log;
}

class StoreBatch : public ::testing::Test {
 protected:
  fs::TempDir dir;

  // The store is opened first so that the messages table the triggers attach to exists when they
  // are created.
  std::shared_ptr<Store> fresh(const std::string& name) {
    auto store = Store::open(dir / name);
    add_failing_triggers(dir / name);
    return store;
  }
};

TEST_F(StoreBatch, LeavesExactlyWhatPerSessionTransactionsLeave) {
  auto plain = fresh("plain.db");
  const auto plain_log = run_script({
      [&](auto& m, int64_t t, auto& u) { return plain->write_session_guarded(m, t, u); },
      [&](auto& b) { return plain->write_meta_only(b); },
      [&](auto& k) { plain->remove_session(k, false); },
  });
  EXPECT_THAT(plain_log,
              ElementsAre("new: written", "second: written", "quick rows: skipped 1", "rewrite: written",
                          "older copy: skipped", "moved source: written",
                          "path of another agent: error UNIQUE constraint failed: sessions.file_path",
                          "fails midway: error poisoned row", "rewrite fails midway: error poisoned row",
                          "remove: done", "after failures: written"));

  // The same script through one batch on a second store, scoped so the commit and then the
  // destructor run before the dumps are read.
  auto batched = fresh("batched.db");
  std::vector<std::string> batch_log;
  {
    Store::Batch batch(*batched);
    batch_log = run_script({
        [&](auto& m, int64_t t, auto& u) { return batch.write_session_guarded(m, t, u); },
        [&](auto& b) { return batch.write_meta_only(b); },
        [&](auto& k) { batch.remove_session(k); },
    });
    // Nothing is visible to the store's readers before the commit.
    EXPECT_TRUE(batched->known_files().empty());
    batch.commit();
  }
  EXPECT_EQ(batch_log, plain_log);
  const auto expected = dump_index(dir / "plain.db");
  EXPECT_EQ(dump_index(dir / "batched.db"), expected);
  EXPECT_EQ(expected.sessions.size(), 3u);  // a, d and g
  EXPECT_EQ(fts_integrity(dir / "batched.db"), "ok");
}

TEST_F(StoreBatch, HeldFullTextEntriesAreWrittenInGroupsAlongTheWay) {
  auto plain = fresh("plain.db");
  auto batched = fresh("batched.db");
  // A small limit, so that groups are written between sessions again and again, with
  // rewrites of sessions whose entries are held and failures after each write.
  constexpr size_t kLimit = 100;
  // 34 bytes of 'q', so each session's first text with its digit is 35 bytes and three sessions'
  // texts pass the 100-byte limit.
  const std::string block(kLimit / 3 + 1, 'q');
  Store::Batch batch(*batched, kLimit);
  for (int i = 0; i < 8; ++i) {
    // i % 5 reuses s0 to s4, so rounds 5, 6 and 7 rewrite sessions whose entries may still be
    // held.
    const auto m = meta_of(AgentId::Codex, "s" + std::to_string(i % 5), "/f/" + std::to_string(i % 5));
    const auto units = units_of({block + std::to_string(i), "row " + std::to_string(i)});
    EXPECT_EQ(plain->write_session_guarded(m, 1, units), batch.write_session_guarded(m, 1, units));
    const auto bad = units_of({"doomed " + std::to_string(i), "poison"});
    EXPECT_THROW(plain->write_session_guarded(m, 1, bad), Error);
    EXPECT_THROW(batch.write_session_guarded(m, 1, bad), Error);
  }
  batch.commit();
  EXPECT_EQ(dump_index(dir / "batched.db"), dump_index(dir / "plain.db"));
  EXPECT_EQ(fts_integrity(dir / "batched.db"), "ok");
}

TEST_F(StoreBatch, AWholeTransactionLostFailsEveryLaterCallAndTheCommit) {
  auto store = fresh("lost.db");
  {
    Store::Batch batch(*store);
    EXPECT_TRUE(batch.write_session_guarded(meta_of(AgentId::Codex, "a", "/f/a"), 1, units_of({"kept?"})));
    try {
      // The rollback-all trigger ends the whole transaction, taking a's earlier write with it.
      batch.write_session_guarded(meta_of(AgentId::Codex, "b", "/f/b"), 1, units_of({"rollback-all"}));
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "rolled back by the database");
    }
    try {
      batch.write_session_guarded(meta_of(AgentId::Codex, "c", "/f/c"), 1, units_of({"later"}));
      FAIL() << "no error";
    } catch (const Error& e) {
      // Every later call fails before writing, with the lost error's chain behind "the write batch
      // was rolled back".
      EXPECT_EQ(e.full(), "the write batch was rolled back: rolled back by the database");
    }
    EXPECT_THROW(batch.commit(), Error);
  }
  EXPECT_TRUE(store->known_files().empty());
  // The writer lock is free again.
  EXPECT_TRUE(store->write_session_guarded(meta_of(AgentId::Codex, "d", "/f/d"), 1, units_of({"after"})));
  EXPECT_EQ(fts_integrity(dir / "lost.db"), "ok");
}

TEST_F(StoreBatch, HoldsTheWriterUntilItEnds) {
  auto store = fresh("held.db");
  const auto m = meta_of(AgentId::Codex, "a", "/f/a");
  {
    Store::Batch batch(*store);
    // The owning thread's other writes would wait for themselves: they fail.
    EXPECT_THROW(store->write_session_guarded(m, 1, {}), Error);
    // Another thread's write waits for the batch.
    auto other = std::async(std::launch::async, [&] {
      return store->write_session_guarded(meta_of(AgentId::Codex, "b", "/f/b"), 1, units_of({"bravo"}));
    });
    // 200 ms without an answer shows the other thread is blocked on the writer lock, not failing.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(batch.write_session_guarded(m, 1, units_of({"alpha"})));
    batch.commit();
    // Once the batch commits and releases the lock, the waiting write proceeds and succeeds.
    EXPECT_TRUE(other.get());
  }
  {
    // Dropped without commit: its destructor rolls c back, leaving only a and b.
    Store::Batch dropped(*store);
    EXPECT_TRUE(dropped.write_session_guarded(meta_of(AgentId::Codex, "c", "/f/c"), 1, units_of({"charlie"})));
  }
  auto conn = sql::Connection::open(dir / "held.db", sql::OpenMode::ReadOnly);
  EXPECT_THAT(store_test::dump_rows(conn, "SELECT key FROM sessions ORDER BY key"), ElementsAre("codex:a", "codex:b"));
  EXPECT_EQ(fts_integrity(dir / "held.db"), "ok");
}

}  // namespace
}  // namespace lirn
