/*
 * Tests for Store::search_with and query::substring_snippet. Each test fills a QueryIndex fixture
 * with sessions and messages, runs a query and compares the hits as (session key, seq) pairs
 * together with the fallback flag that reports substring mode. Full-text hits come in bm25 order,
 * so most full-text checks sort both sides before comparing. Substring hits come newest first, so
 * those are compared in order. The cases cover the choice of mode, ranking, letter-case folding,
 * hit fields and snippets, NULs and broken bytes, filters, limits, and over-long patterns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "lirn/store/query_test_fixture.hpp"
#include "lirn/store/query_util.hpp"
#include "lirn/store/store.hpp"

// Filters in the case tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lirn {
namespace {

using ::testing::HasSubstr;
using testing::Msg;
using testing::QueryIndex;
using Hits = std::vector<std::pair<std::string, int64_t>>;

// The same marks search.cpp binds for full-text snippets (U+E000 and U+E001, with U+2026 as the
// cut); the substring snippets in these cases use the same three.
const std::string kOpen = "\uE000", kClose = "\uE001", kCut = "\u2026";

// Keeps only the session key and seq, in the order given, so snippets and session columns don't
// take part in comparisons.
Hits hits_of(const std::vector<SearchHit>& hits) {
  Hits out;
  for (const auto& h : hits) out.emplace_back(h.meta.key, h.seq);
  return out;
}

std::string repeat(char ch, size_t n) { return std::string(n, ch); }

// Together the cases fix the substring window: up to 40 characters before the match and 80 after,
// each side cut with an ellipsis when more text remains, or the first 120 characters when the word
// is absent. For the match at 100 of 1000, that gives a cut, characters 60 to 99, the marked word,
// 80 characters after it, and a closing cut.
TEST(SubstringSnippet, WindowsAndMarkers) {
  const std::string tail34 = repeat('t', 34);
  const std::string long_text = repeat('a', 100) + "NEEDLE" + repeat('b', 894);  // 1000 characters
  struct Case {
    const char* name;
    std::string text, word, want;
  };
  // In the window case the match starts after 10 'a', 3 'é' and 38 'c', which is 51 characters;
  // keeping 40 drops all the 'a' and one 'é', even though each 'é' is two bytes.
  const Case cases[] = {
      {"match at 10 of 50", "0123456789needle" + tail34, "needle", "0123456789" + kOpen + "needle" + kClose + tail34},
      {"match at 100 of 1000", long_text, "needle",
       kCut + repeat('a', 40) + kOpen + "NEEDLE" + kClose + repeat('b', 80) + kCut},
      {"40 characters before: no leading cut", repeat('a', 40) + "xyz", "XYZ",
       repeat('a', 40) + kOpen + "xyz" + kClose},
      {"41 characters before: cut", repeat('a', 41) + "xyz", "xyz", kCut + repeat('a', 40) + kOpen + "xyz" + kClose},
      {"exactly 80 after: no trailing cut", "xyz" + repeat('b', 80), "xyz", kOpen + "xyz" + kClose + repeat('b', 80)},
      {"81 after: trailing cut", "xyz" + repeat('b', 81), "xyz", kOpen + "xyz" + kClose + repeat('b', 80) + kCut},
      {"first occurrence wins", "go go go", "go", kOpen + "go" + kClose + " go go"},
      {"not found: first 120 characters", repeat('z', 130), "needle", repeat('z', 120)},
      {"not found, short text", "short", "needle", "short"},
      {"non-ASCII case", "Schöne ÄRGER hier", "ärger", "Schöne " + kOpen + "ÄRGER" + kClose + " hier"},
      // U+0130 lowercases to two characters in full mapping; positions must stay aligned.
      {"length-changing lowercase before the match", "\u0130\u0130\u0130 target", "target",
       "\u0130\u0130\u0130 " + kOpen + "target" + kClose},
      {"length-changing lowercase inside the match", "x\u0130stanbul", "istanbul",
       "x" + kOpen + "\u0130stanbul" + kClose},
      {"characters, not bytes, count for the window", repeat('a', 10) + "\u00e9\u00e9\u00e9" + repeat('c', 38) + "hit",
       "hit", kCut + "\u00e9\u00e9" + repeat('c', 38) + kOpen + "hit" + kClose},
      {"invalid bytes pass through", "ab\xFF\xFE" "cd needle", "needle", "ab\xFF\xFE" "cd " + kOpen + "needle" + kClose},
      {"empty text", "", "needle", ""},
      // A prompt font's glyphs: the text's own U+E000 and U+E001 never read as marks.
      {"the text's own marks", "prompt \uE0A0 main \uE000 done \uE001", "main",
       "prompt \uE0A0 " + kOpen + "main" + kClose + " \uFFFD done \uFFFD"},
      {"the text's own marks, not found", "a \uE001\uE000 b", "needle", "a \uFFFD\uFFFD b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query::substring_snippet(c.text, c.word), c.want) << c.name;
  }
}

// search_with checks every word of the query: any word too short for trigrams, such as "up", "(",
// "%" or "e_", sends the whole query to the LIKE scan, and the flag comes back true. A query with
// no words returns no hits and false before any statement runs.
TEST(SearchWith, FullTextOrSubstringByWordLength) {
  QueryIndex idx;
  idx.add_all({{.key = "k1", .updated = 10}, {.key = "k2", .updated = 20}, {.key = "k3", .updated = 30}});
  idx.messages({
      {.key = "k1", .seq = 0, .text = "the build failed with a linker error", .ts = 100},
      {.key = "k1", .seq = 1, .text = "linker fixed, build green", .ts = 200},
      {.key = "k2", .seq = 0, .text = "db is up", .ts = 300},
      {.key = "k2", .seq = 1, .text = "go to the db", .ts = 400},
      {.key = "k2", .seq = 2, .text = "db without a time"},
      {.key = "k3", .seq = 0, .text = "she typed \"quoted\" text", .ts = 50},
      {.key = "k3", .seq = 1, .text = "100% done_now", .ts = 60},
      {.key = "k3", .seq = 2, .text = "1000 done now", .ts = 70},
      {.key = "k3", .seq = 3, .text = "NEAR OR NOT * ^ ( AND", .ts = 80},
  });
  struct Case {
    const char* query;
    Hits hits;  // full-text hits are compared as a set (relevance order)
    bool fallback;
  };
  // "db" has two characters, so it runs as a substring scan ordered by m.ts DESC: seq 1 (400),
  // then seq 0 (300), then seq 2, whose missing time sorts last.
  const Case cases[] = {
      {"linker build", {{"k1", 0}, {"k1", 1}}, false},
      {"LINKER error", {{"k1", 0}}, false},
      {"db up", {{"k2", 0}}, true},  // "up" is too short for trigrams; both words in one message
      {"db", {{"k2", 1}, {"k2", 0}, {"k2", 2}}, true},  // newest first, no time last
      {"\"quoted\"", {{"k3", 0}}, false},
      {"quo\"ted", {}, false},
      {"AND NOT", {{"k3", 3}}, false},  // operators are plain words
      {"( AND", {{"k3", 3}}, true},
      {"% d", {{"k3", 1}}, true},
      {"e_ n", {{"k3", 1}}, true},
      {"", {}, false},
      {" \n\t", {}, false},
  };
  for (const auto& c : cases) {
    const auto [hits, fallback] = idx.store().search_with(c.query, {});
    auto got = hits_of(hits);
    auto want = c.hits;
    // Only full-text results are sorted, because their relevance order is not what this table
    // checks; substring results are already in a fixed time order.
    if (!c.fallback) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << c.query;
    EXPECT_EQ(fallback, c.fallback) << c.query;
  }
}

// The expected order is read straight from bm25 over the raw connection, so the test checks that
// search_with keeps the database's ranking without writing any scores into the test.
TEST(SearchWith, FullTextHitsComeBestMatchFirst) {
  QueryIndex idx;
  idx.add({.key = "k"});
  const char* texts[] = {
      "one parser among many other words that dilute the match quite a lot indeed",
      "parser parser parser",
      "a parser and a second parser here",
      "the parser",
      "nothing to see",
      "parsers everywhere: parser, parser, parser, parser",
  };
  std::vector<Msg> rows;
  for (int i = 0; i < 6; ++i) rows.push_back({.key = "k", .seq = i, .text = texts[i]});
  idx.messages(rows);

  // The database's own relevance order.
  Hits want;
  auto ranked = idx.raw().prepare(
      "SELECT m.seq FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid"
      " WHERE messages_fts MATCH '\"parser\"' ORDER BY bm25(messages_fts)");
  while (ranked.step()) want.emplace_back("k", ranked.int64(0));
  // Five rows: every text but "nothing to see"; "parsers" also holds the trigrams of "parser".
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(hits_of(idx.store().search_with("parser", {}).first), want);
  want.resize(2);
  // With limit 2 only the two best rows are kept, and the upper-case query finds the same rows
  // because the trigram index folds case.
  EXPECT_EQ(hits_of(idx.store().search_with("PARSER", {.limit = 2}).first), want);
}

// The two modes fold letters differently. "à" is one character, which forces the LIKE scan for the
// whole query, and LIKE then has to match "ÉTÉ" against "Été" without folding É. With "PARIS à"
// the scan still succeeds, because only ASCII letters need folding.
TEST(SearchWith, CasePairShowsTheTwoModes) {
  QueryIndex idx;
  idx.add({.key = "k"});
  idx.message({.key = "k", .text = "\u00c9t\u00e9 \u00e0 Paris"});  // "Été à Paris"
  struct Case {
    const char* query;
    size_t hits;
    bool fallback;
  };
  const Case cases[] = {
      {"\u00c9T\u00c9", 1, false},          // the trigram index folds every letter
      {"\u00c9T\u00c9 \u00e0", 0, true},    // LIKE folds only ASCII letters
      {"\u00c9t\u00e9 \u00e0", 1, true},
      {"PARIS", 1, false},
      {"PARIS \u00e0", 1, true},
  };
  for (const auto& c : cases) {
    const auto [hits, fallback] = idx.store().search_with(c.query, {});
    EXPECT_EQ(hits.size(), c.hits) << c.query;
    EXPECT_EQ(fallback, c.fallback) << c.query;
  }
}

// Runs once in each mode: "it" is too short for trigrams, so "linker it" takes the substring scan.
// The marked session's user_data flags should reach each hit through the LEFT JOIN.
TEST(SearchWith, HitFieldsSnippetsAndSessions) {
  QueryIndex idx;
  idx.add({.key = "codex:s", .title = "T", .updated = 5});
  idx.mark("codex:s", 1, 1);
  const std::string tail = " and then it went on for a long while " + repeat('z', 100);
  idx.messages({
      {.key = "codex:s", .seq = 3, .text = "the Linker failed" + tail, .ts = 900, .role = "assistant",
       .sidechain = "agent-7"},
      {.key = "codex:s", .seq = 4, .text = "no linker here? it is, linker", .ts = 901},
      {.key = "gone:1", .seq = 0, .text = "linker it in a session that was removed", .ts = 999},
  });
  for (const char* query : {"linker", "linker it"}) {
    SCOPED_TRACE(query);
    const auto [hits, fallback] = idx.store().search_with(query, {});
    ASSERT_EQ(hits.size(), 2u);  // the orphan message is dropped
    const auto& first = *std::find_if(hits.begin(), hits.end(), [](const SearchHit& h) { return h.seq == 3; });
    EXPECT_EQ(first.meta.key, "codex:s");
    EXPECT_TRUE(first.meta.favorite && first.meta.pinned);
    EXPECT_EQ(first.sidechain_id, "agent-7");
    EXPECT_EQ(first.role, "assistant");
    EXPECT_EQ(first.ts, 900);
    // The match is found case-insensitively, but the snippet marks the text's own casing; the long
    // tail forces a trailing cut.
    EXPECT_THAT(first.snippet, HasSubstr(kOpen + "Linker" + kClose));
    EXPECT_THAT(first.snippet, HasSubstr(kCut));
    if (fallback) {
      EXPECT_EQ(first.snippet, query::substring_snippet("the Linker failed" + tail, "linker"));
    }
    // Both hits share one session, and the SessionCache in read_hit converts it once, so their
    // session fields must be equal.
    EXPECT_EQ(hits[0].meta, hits[1].meta);
  }
}

// A NUL reads as a space to the search, in the full-text index and in the substring
// scan alike, so the text after it is found; the snippet shows the space.
TEST(SearchWith, FindsTextAfterANul) {
  QueryIndex idx;
  SessionMeta meta;
  meta.agent = AgentId::Codex;
  meta.native_id = "nul";
  meta.key = session_key(meta.agent, "", meta.native_id);
  meta.file_path = "/src/nul.jsonl";
  IndexUnit unit;
  // The explicit length of 24 keeps the embedded NUL; the constructor without a length would stop
  // at "before".
  unit.text = std::string("before\0after needle here", 24);
  ASSERT_TRUE(idx.store().write_session_guarded(meta, 1, {unit}));
  struct Case {
    const char* query;
    bool fallback;
    std::string snippet;
    bool paged;  // the paged search looks for the whole query as one piece of text
  };
  // In full-text mode the 16-token window of full_text_sql_head ends inside "needle", so only
  // "needl" is marked, followed by a cut. Substring mode marks only the first word of the query,
  // "re" in "before" and "needle" in the last case.
  const Case cases[] = {
      {"after needle", false, "before " + kOpen + "after" + kClose + " " + kOpen + "needl" + kClose + kCut, true},
      {"re af", true, "befo" + kOpen + "re" + kClose + " after needle here", true},
      {"needle af", true, "before after " + kOpen + "needle" + kClose + " here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto [hits, fallback] = idx.store().search_with(c.query, {});
    EXPECT_EQ(fallback, c.fallback);
    ASSERT_EQ(hits_of(hits), (Hits{{meta.key, 0}}));
    EXPECT_EQ(hits[0].snippet, c.snippet);
    EXPECT_EQ(idx.store().search_session_page(c.query, 10, 0).size(), c.paged ? 1u : 0u);
  }
}

// Every case runs in both modes: "shared wo" forces the scan because "wo" has two characters.
// Child and archived sessions are not excluded. The since value is compared with the session's
// updated_at, so codex:a (100) drops out at 200.
TEST(SearchWith, FiltersAndLimit) {
  QueryIndex idx;
  idx.add_all({
      {.key = "codex:a", .project_path = "/w/a", .updated = 100},
      {.key = "gemini:b", .agent = "gemini", .project_path = "/w/b", .updated = 300},
      {.key = "codex:child", .project_path = "/w/a", .updated = 500, .parent = "codex:a"},
      {.key = "codex:old", .project_path = "/w/a", .updated = 400, .archived = 1},
  });
  idx.messages({
      {.key = "codex:a", .text = "shared word"},
      {.key = "gemini:b", .text = "shared word"},
      {.key = "codex:child", .text = "shared word"},
      {.key = "codex:old", .text = "shared word"},
  });
  struct Case {
    const char* name;
    SearchFilter filter;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"children and archived sessions are searched", {}, {"codex:a", "codex:child", "codex:old", "gemini:b"}},
      {"agent", {.agents = {AgentId::Gemini}}, {"gemini:b"}},
      {"project", {.projects = {"/w/a"}}, {"codex:a", "codex:child", "codex:old"}},
      {"since uses the session's own time", {.since = 200}, {"codex:child", "codex:old", "gemini:b"}},
      {"combined", {.since = 200, .agents = {AgentId::Codex}, .projects = {"/w/a"}}, {"codex:child", "codex:old"}},
      {"limit", {.limit = 1}, {}},
  };
  for (const bool substring : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (substring ? " (substring)" : " (full text)"));
      const auto [hits, fallback] = idx.store().search_with(substring ? "shared wo" : "shared word", c.filter);
      EXPECT_EQ(fallback, substring);
      // All four messages match equally and have no time, so for limit 1 only the count is fixed,
      // not which session comes first.
      if (c.filter.limit == 1) {
        EXPECT_EQ(hits.size(), 1u);
        continue;
      }
      std::vector<std::string> keys;
      for (const auto& h : hits) keys.push_back(h.meta.key);
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys, c.keys);
    }
  }
}

// Matches that all fall outside the filter leave no rows to read: that is an empty
// answer, never a failed statement.
TEST(SearchWith, FilterThatLeavesNoMatchInScope) {
  // Every filter here excludes gemini:out, whether by agent, by project or by since 300 against
  // its time of 100. "outonly" therefore matches only rows outside the scope, and "absentword"
  // matches nothing at all. In full-text mode both leave the scoring pass with no best rows, which
  // read_best_hits returns early for.
  QueryIndex idx;
  idx.add_all({
      {.key = "codex:in", .project_path = "/w/in", .updated = 500},
      {.key = "gemini:out", .agent = "gemini", .project_path = "/w/out", .updated = 100},
  });
  idx.messages({
      {.key = "codex:in", .seq = 0, .text = "bothword qq"},
      {.key = "gemini:out", .seq = 0, .text = "outonly qq"},
      {.key = "gemini:out", .seq = 1, .text = "bothword qq"},
  });
  struct Filter {
    const char* name;
    SearchFilter filter;
  };
  const Filter filters[] = {
      {"agent", {.agents = {AgentId::Codex}}},
      {"project", {.projects = {"/w/in"}}},
      {"since", {.since = 300}},
      {"all three", {.since = 300, .agents = {AgentId::Codex}, .projects = {"/w/in"}}},
  };
  struct Words {
    const char* word;
    std::vector<std::string> keys;
  };
  const Words words[] = {{"absentword", {}}, {"outonly", {}}, {"bothword", {"codex:in"}}};
  for (const bool substring : {false, true}) {
    for (const auto& f : filters) {
      for (const auto& w : words) {
        // Appending " q" adds a one-character word, which forces the substring scan for the same
        // search.
        const std::string query = std::string(w.word) + (substring ? " q" : "");
        SCOPED_TRACE(std::string(f.name) + " × " + query);
        std::pair<std::vector<SearchHit>, bool> found;
        // ASSERT_NO_THROW fails the case if a statement fails, which a plain comparison of keys
        // would not show.
        ASSERT_NO_THROW(found = idx.store().search_with(query, f.filter));
        EXPECT_EQ(found.second, substring);
        std::vector<std::string> keys;
        for (const auto& h : found.first) keys.push_back(h.meta.key);
        EXPECT_EQ(keys, w.keys);
      }
    }
  }
}

// search_with replaces any limit below 1 with 60. With 70 matching messages, limits 0 and -2 both
// give 60, and 65 gives 65, in both modes.
TEST(SearchWith, LimitBelowOneMeansSixty) {
  QueryIndex idx;
  idx.add({.key = "k"});
  std::vector<Msg> rows;
  for (int i = 0; i < 70; ++i) rows.push_back({.key = "k", .seq = i, .text = "repeated text", .ts = i});
  idx.messages(rows);
  for (const char* query : {"repeated", "repeated te"}) {
    EXPECT_EQ(idx.store().search_with(query, {.limit = 0}).first.size(), 60u) << query;
    EXPECT_EQ(idx.store().search_with(query, {.limit = -2}).first.size(), 60u) << query;
    EXPECT_EQ(idx.store().search_with(query, {.limit = 65}).first.size(), 65u) << query;
  }
  // Substring mode: newest first.
  EXPECT_EQ(idx.store().search_with("repeated te", {.limit = 1}).first.at(0).seq, 69);
}

TEST(SearchWith, BadTextNeverCrashes) {
  QueryIndex idx;
  idx.add({.key = "k"});
  // The message holds a lone 0xFF, a lead byte 0xC3 with no continuation, and a truncated
  // three-byte sequence at the end.
  idx.message({.key = "k", .text = "broken \xFF\xC3 bytes needle \xE2\x82"});
  for (const char* query : {"needle", "needle by", "\xFF\xC3", "\xFF x"}) {
    EXPECT_NO_THROW(idx.store().search_with(query, {})) << query;
  }
  // The substring snippet copies the invalid bytes through unchanged and marks only the word.
  EXPECT_EQ(idx.store().search_with("needle by", {}).first.at(0).snippet,
            "broken \xFF\xC3 bytes " + kOpen + "needle" + kClose + " \xE2\x82");
  // A NUL would end the full-text expression early: it separates words instead.
  const auto [nul_hits, nul_fallback] = idx.store().search_with(std::string("needle\0bytes", 12), {});
  EXPECT_EQ(hits_of(nul_hits), (Hits{{"k", 0}}));
  EXPECT_FALSE(nul_fallback);
  // Two NULs are only separators: no words remain, so search_with returns early with no hits.
  EXPECT_EQ(idx.store().search_with(std::string("\0\0", 2), {}).first.size(), 0u);

  // A substring pattern beyond SQLite's LIKE limit is refused up front, with or
  // without rows to compare.
  const std::string huge = repeat('a', 60000) + " x";
  // The 60000-byte word goes to the LIKE scan because "x" is short. The error is expected from
  // query::check_like_pattern, which search_with calls for each pattern before it prepares the
  // statement, and its message must contain "too long".
  try {
    idx.store().search_with(huge, {});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("too long"));
  }
}

}  // namespace
}  // namespace lirn
