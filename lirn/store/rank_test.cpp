/*
 * Checks lirn_bm25 and best_hits against SQLite's own bm25 on a generated corpus. Per-row scores
 * must be bit-equal, and best_hits must return the rowids of ORDER BY rank in the same order for
 * several limits. Store::search_with must list the same (key, seq) hits as a direct bm25 query.
 * ranked_hits and hits_of reduce both sides to comparable pairs.
 */
#include "lirn/store/rank.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lirn/store/query_test_fixture.hpp"
#include "lirn/store/store.hpp"

// Filters in the case tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lirn {
namespace {

using testing::Msg;
using testing::QueryIndex;

// Messages of many lengths and word counts, with runs of filler between them so that
// some matches are next to each other and some far apart, and some equal rows (ties).
QueryIndex& corpus(QueryIndex& idx) {
  idx.add({.key = "k"});
  idx.add({.key = "other", .agent = "gemini"});
  std::vector<Msg> rows;
  int seq = 0;
  const auto add = [&](const std::string& key, const std::string& text) {
    rows.push_back({.key = key, .seq = seq++, .text = text});
  };
  // Message i holds parser 1 + i % 7 times and i % 11 filler phrases, and every third message adds
  // tokenizer. Every fourth message goes to session other, giving rows of varied length and
  // frequency.
  for (int i = 0; i < 300; ++i) {
    std::string text = "a parser";
    for (int j = 0; j < i % 7; ++j) text += " parser";
    for (int j = 0; j < i % 11; ++j) text += " with some words around the match";
    if (i % 3 == 0) text += " and a tokenizer";
    add(i % 4 == 0 ? "other" : "k", text);
    // After every tenth message, 50 filler rows push the next match far ahead in rowid order, so
    // the size cursor in rank.cpp must seek as well as step.
    if (i % 10 == 0) {
      for (int f = 0; f < 50; ++f) add("k", "filler line " + std::to_string(f));
    }
  }
  // Five identical rows get equal scores, so only rowid order can separate them.
  for (int i = 0; i < 5; ++i) add("k", "the same parser line");
  idx.messages(rows);
  return idx;
}

const char* const kQueries[] = {
    "\"parser\"",
    "\"parser\" AND \"tokenizer\"",
    "\"same parser\"",
    "\"words around\" AND \"parser\"",
    "\"no such words\"",
    // A word given again is read once and counted as often as it is given.
    "\"parser\" AND \"PARSER\"",
    "\"parser\" AND \"tokenizer\" AND \"parser\" AND \"parser\"",
    "\"parser line\" AND \"parser\"",  // two words that start at one place
};

TEST(RankFunction, GivesBm25ToTheLastBitForEveryRow) {
  QueryIndex idx;
  corpus(idx);
  store_detail::register_rank_function(idx.raw());
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    auto stmt = idx.raw().prepare(
        "SELECT rowid, bm25(messages_fts), lirn_bm25(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?");
    // The loop compares the two doubles with EXPECT_EQ, so they must agree to the last bit, not
    // merely be close.
    stmt.bind(1, query);
    while (stmt.step()) EXPECT_EQ(stmt.real(1), stmt.real(2)) << "row " << stmt.int64(0);
  }
}

TEST(RankFunction, BestHitsKeepTheOrderOfRankIncludingTies) {
  QueryIndex idx;
  corpus(idx);
  store_detail::register_rank_function(idx.raw());
  for (const char* query : kQueries) {
    // 305 rows hold parser, so the limits range from keeping one row to keeping every hit. This
    // covers both the heap-replacement path and the path where every row fits.
    for (const size_t limit : {1, 3, 20, 64, 500}) {
      SCOPED_TRACE(std::string(query) + " limit " + std::to_string(limit));
      // rank MATCH 'bm25()' names the ranking function, so ORDER BY rank is bm25 with default
      // weights.
      auto ranked = idx.raw().prepare(
          "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ? AND rank MATCH 'bm25()' ORDER BY rank LIMIT ?");
      ranked.bind_all(query, static_cast<int64_t>(limit));
      std::vector<int64_t> want;
      while (ranked.step()) want.push_back(ranked.int64(0));

      auto scored = idx.raw().prepare(
          "SELECT rowid, lirn_bm25(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?");
      scored.bind(1, query);
      const auto best = store_detail::best_hits(scored, limit);
      EXPECT_EQ(best.rowids, want);
    }
  }
}

// What the database's own ranking gives as hits: (key, seq), best first.
std::vector<std::pair<std::string, int64_t>> ranked_hits(QueryIndex& idx, const std::string& match,
                                                         const std::string& filter, int64_t limit) {
  // The filter text is spliced into the SQL, and rowid breaks ties, matching best_hits' order.
  auto stmt = idx.raw().prepare(
      "SELECT m.session_key, m.seq FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid"
      " JOIN sessions s ON s.key = m.session_key WHERE messages_fts MATCH ? " +
      filter + " ORDER BY bm25(messages_fts), messages_fts.rowid LIMIT ?");
  stmt.bind_all(match, limit);
  std::vector<std::pair<std::string, int64_t>> out;
  while (stmt.step()) out.emplace_back(stmt.text(0), stmt.int64(1));
  return out;
}

std::vector<std::pair<std::string, int64_t>> hits_of(const std::vector<SearchHit>& hits) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& h : hits) out.emplace_back(h.meta.key, h.seq);
  return out;
}

TEST(SearchRanking, FollowsTheDatabaseRankingWhicheverWayTheBestRowsAreRead) {
  QueryIndex idx;
  corpus(idx);
  // 305 rows hold "parser": a limit of 1 seeks its row, larger ones pass over the matches.
  struct Case {
    const char* name;
    const char* words;
    const char* match;
    SearchFilter filter;
    std::string where;
  };
  const Case cases[] = {
      {"one word", "parser", "\"parser\"", {}, ""},
      {"two words", "parser tokenizer", "\"parser\" AND \"tokenizer\"", {}, ""},
      {"a filter ranks only the rows it keeps", "parser", "\"parser\"", {.agents = {AgentId::Gemini}},
       "AND s.agent_id = 'gemini'"},
  };
  for (const auto& c : cases) {
    for (const int64_t limit : {1, 2, 5, 60, 400}) {
      SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
      SearchFilter filter = c.filter;
      filter.limit = limit;
      const auto [hits, fallback] = idx.store().search_with(c.words, filter);
      EXPECT_FALSE(fallback);
      EXPECT_EQ(hits_of(hits), ranked_hits(idx, c.match, c.where, limit));
      // Every hit must come back with its match framed by the U+E000 mark.
      for (const auto& hit : hits) EXPECT_THAT(hit.snippet, ::testing::HasSubstr("\uE000"));
    }
  }
}

TEST(SearchRanking, AMessageWithoutItsSessionGivesUpItsPlace) {
  QueryIndex idx;
  idx.add({.key = "kept"});
  idx.add({.key = "gone"});
  std::vector<Msg> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({.key = "gone", .seq = i, .text = "needle needle"});
  for (int i = 0; i < 3; ++i) rows.push_back({.key = "kept", .seq = i, .text = "a needle in a longer line of text"});
  idx.messages(rows);
  // Deleting the session leaves its messages and their full-text rows in place, so those orphan
  // rows still score.
  idx.raw().exec("DELETE FROM sessions WHERE key = 'gone'");
  // The orphan rows score better, being short with two matches each. With limit 2, the result must
  // still be kept rows 0 and 1, not fewer hits.
  const auto hits = idx.store().search_with("needle", {.limit = 2}).first;
  EXPECT_EQ(hits_of(hits), (std::vector<std::pair<std::string, int64_t>>{{"kept", 0}, {"kept", 1}}));
}

}  // namespace
}  // namespace lirn
