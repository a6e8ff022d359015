/*
 * Checks that bulk-load settings change only the layout of the full-text index: one store is
 * filled plainly, another between begin_bulk_load and finish_bulk_load, and afterwards both hold
 * the same configuration rows, rows, terms and search hits, with an intact full-text index.
 */
#include "lirn/store/bulk_load.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirn/store/batch.hpp"
#include "lirn/store/index_dump_test_support.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

using store_test::dump_index;
using store_test::fts_integrity;

// Enough sessions, written in small full-text groups, that a default build merges
// segments along the way.
void fill(Store& store) {
  // A 512-byte limit makes the batch write full-text entries in many small groups, giving the
  // plain build segments to merge along the way.
  Store::Batch batch(store, /*held_text_limit=*/512);
  // 60 sessions of 8 units each; every seventh session (s = 0, 7, ..., 56, nine in all) carries
  // the rare phrase.
  for (int s = 0; s < 60; ++s) {
    SessionMeta m;
    m.agent = AgentId::ClaudeCode;
    m.native_id = "s" + std::to_string(s);
    m.key = session_key(m.agent, "", m.native_id);
    m.title = "session " + m.native_id;
    m.file_path = "/p/" + m.native_id + ".jsonl";
    std::vector<IndexUnit> units;
    for (int i = 0; i < 8; ++i) {
      IndexUnit u;
      u.seq = i;
      u.role = i % 2 ? Role::Assistant : Role::User;
      u.text = "connection timeout in worker " + std::to_string(s * 8 + i) + " retried after backoff " +
               std::to_string(i * 37) + (s % 7 == 0 ? " rare phrase zenjafet" : "");
      units.push_back(std::move(u));
    }
    batch.write_session_guarded(m, 1, units);
  }
  batch.commit();
}

std::vector<std::string> config_rows(const std::string& path) {
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
  auto stmt = conn.prepare("SELECT k || '=' || v FROM messages_fts_config ORDER BY k");
  std::vector<std::string> rows;
  while (stmt.step()) rows.push_back(stmt.text(0));
  return rows;
}

std::vector<std::string> hit_keys(Store& store, const std::string& query) {
  std::vector<std::string> keys;
  for (const auto& hit : store.search_with(query, SearchFilter{}).first) {
    keys.push_back(hit.meta.key + "#" + std::to_string(hit.seq));
  }
  return keys;
}

TEST(BulkLoad, HoldsTheSameRowsAndTermsAndLeavesDefaultSettings) {
  fs::TempDir dir;
  const std::string plain = dir / "plain.db", bulk = dir / "bulk.db";
  auto plain_store = Store::open(plain);
  fill(*plain_store);

  auto bulk_store = Store::open(bulk);
  {
    // A connection of its own: the settings are stored in the database, so the store's writer
    // follows them.
    auto conn = sql::Connection::open(bulk, sql::OpenMode::ReadWrite);
    begin_bulk_load(conn);
  }
  EXPECT_THAT(config_rows(bulk), ::testing::Contains("automerge=0"));
  fill(*bulk_store);
  {
    auto conn = sql::Connection::open(bulk, sql::OpenMode::ReadWrite);
    finish_bulk_load(conn);
  }

  // After finishing, the bulk store's configuration rows match the plain store's, so the stored
  // options were removed.
  EXPECT_EQ(config_rows(bulk), config_rows(plain));
  EXPECT_EQ(fts_integrity(bulk), "ok");
  EXPECT_EQ(dump_index(bulk), dump_index(plain));
  for (const char* query : {"zenjafet", "connection timeout", "worker 17"}) {
    EXPECT_EQ(hit_keys(*bulk_store, query), hit_keys(*plain_store, query)) << query;
  }
}

}  // namespace
}  // namespace lirn
