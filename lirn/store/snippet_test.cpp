#include "lirn/store/snippet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lirn/store/query_test_fixture.hpp"
#include "lirn/store/query_util.hpp"

namespace lirn {
namespace {

using testing::Msg;
using testing::QueryIndex;

// Every row that `match` finds, with the database's snippet and ours for the same
// arguments; the test names the first row where they differ.
void expect_same_snippets(QueryIndex& idx, const std::string& match, int64_t tokens = 16,
                          const std::string& open = "\uE000", const std::string& close = "\uE001",
                          const std::string& ellipsis = "\u2026") {
  auto stmt = idx.raw().prepare(
      "SELECT rowid, snippet(messages_fts, 0, ?1, ?2, ?3, ?4), lirn_snippet(messages_fts, 0, ?1, ?2, ?3, ?4)"
      " FROM messages_fts WHERE messages_fts MATCH ?5");
  stmt.bind_all(open, close, ellipsis, tokens, match);
  size_t rows = 0;
  while (stmt.step()) {
    ++rows;
    ASSERT_EQ(stmt.opt_text(1), stmt.opt_text(2)) << "row " << stmt.int64(0) << ", " << match << ", " << tokens
                                                  << " tokens";
  }
  EXPECT_GT(rows, 0u) << match;
}

QueryIndex& with_texts(QueryIndex& idx, const std::vector<std::string>& texts) {
  std::vector<Msg> rows;
  for (const auto& text : texts) rows.push_back({.key = "k", .seq = static_cast<int64_t>(rows.size()), .text = text});
  idx.messages(rows);
  store_detail::register_snippet_function(idx.raw());
  return idx;
}

std::string match_of(const std::vector<std::string_view>& words) { return query::fts_match_expression(words); }

TEST(SnippetFunction, GivesTheDatabaseSnippetForEachCase) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string_view> words;
  };
  // Long enough for many windows over one run; the database's own function takes
  // seconds on the 32K runs that the search benchmark holds.
  const std::string run(2000, 'x');
  const Case cases[] = {
      {"one match in a long text",
       {"The build failed because the linker could not find the symbol that the parser needs at run time"},
       {"linker"}},
      {"a text shorter than the window", {"a linker"}, {"linker"}},
      {"the match at the start and at the end",
       {"linker errors are the first thing in this message and the last word is linker"},
       {"linker"}},
      {"a word repeated, apart and side by side",
       {"abc abc abc and then a long stretch of other words before abc comes again", "abcabcabc", "aaaaaaa"},
       {"abc"}},
      {"matches that share a token", {"abcabcabc", "xx abcabcabcabc yy"}, {"abcabc"}},
      {"overlapping matches of one letter", {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"aaa"}},
      {"several phrases, near and far",
       {"connection timeout in the client. Later the server said timeout again, and the connection closed",
        "timeout connection timeout connection"},
       {"connection", "timeout"}},
      {"sentence starts after a full stop and a colon",
       {"First sentence here. Second sentence holds the needle word. Third: needle again and more words after",
        "Intro line:\n\n   needle after blank lines and spaces that go on for a while longer still"},
       {"needle"}},
      {"case differences", {"The PARSER and the Parser and the parser"}, {"pArSeR"}},
      {"multibyte text",
       {"Überprüfung der Größe: die Größe ist größer als erwartet — 大きさ 大きさ 大きさ · ñandú ñandú",
        "emoji 🙂🙂 then größe after the emoji 🙂 and more words to pass the window"},
       {"größe"}},
      {"a phrase longer than the window",
       {"before this the whole phrase of many many words follows right here and after it more"},
       {"the whole phrase of many many words follows right here"}},
      {"a long run of one character", {run, "x" + run + " tail", "head. " + run}, {"xxxxxxxx"}},
      {"a long run of white space before the match", {"start." + std::string(3000, ' ') + "needle end"},
       {"needle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryIndex idx;
    with_texts(idx, c.texts);
    for (const int64_t tokens : {16, 1, 2, 5, 40}) expect_same_snippets(idx, match_of(c.words), tokens);
    expect_same_snippets(idx, match_of(c.words), 16, "", "", "");
    expect_same_snippets(idx, match_of(c.words), 16, "[", "]", "...");
  }
}

TEST(SnippetFunction, GivesTheDatabaseSnippetOverAGeneratedCorpus) {
  const std::vector<std::string> vocabulary = {
      "the",   "parser", "Parser", "PARSER", "timeout", "connection", "abc",  "abcabc", "aaa",    "größe",
      "GRÖSSE", "大きさ", "🙂",     "x",      "xx",      "end.",       "note:", "a.b",    "ñandú", "linker"};
  const std::vector<std::string> gaps = {" ", " ", " ", "  ", "\n", ". ", ": ", ".\n\n", "", "\t"};
  std::mt19937 rng(7);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    const size_t words = 1 + rng() % (i % 5 == 0 ? 120 : 25);
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) text += pick(gaps);
      text += pick(vocabulary);
    }
    texts.push_back(text);
  }
  QueryIndex idx;
  with_texts(idx, texts);
  const std::vector<std::vector<std::string_view>> queries = {
      {"parser"}, {"PARSER"},     {"timeout", "connection"}, {"abc"},   {"aaa"},        {"größe"},
      {"大きさ"}, {"linker", "the"}, {"abc", "parser", "the"}, {"xxx"}, {"end. note"}, {"ñandú"},
  };
  for (const auto& words : queries) {
    for (const int64_t tokens : {16, 3, 30}) expect_same_snippets(idx, match_of(words), tokens);
  }
}

}  // namespace
}  // namespace lirn
