/*
 * Tests lirn_snippet two ways: against a table of hand-worked windows, and against properties
 * every snippet must keep, over a corpus generated from a fixed seed. with_texts loads the rows
 * and registers the function, and snippets_of runs it through a MATCH query. expect_sound_snippet
 * strips the ellipses and the marks from a snippet. It then checks that what is left is one
 * stretch of the text, no longer than the window allows, with every occurrence of a query word
 * marked and nothing else marked.
 */
#include "lirn/store/snippet.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lirn/store/query_test_fixture.hpp"
#include "lirn/store/query_util.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

// Cases name the markers only where they differ from the table's.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lirn {
namespace {

using testing::Msg;
using testing::QueryIndex;

// Every row shares the key "k", and its seq is its position in `texts`. The corpus test reads
// rowid minus one as that position, so rows go in in this order. The index comes back for
// chaining.
QueryIndex& with_texts(QueryIndex& idx, const std::vector<std::string>& texts) {
  std::vector<Msg> rows;
  // rows.size() is read before the push, so seq runs 0, 1, 2 and so on.
  for (const auto& text : texts) rows.push_back({.key = "k", .seq = static_cast<int64_t>(rows.size()), .text = text});
  idx.messages(rows);
  store_detail::register_snippet_function(idx.raw());
  return idx;
}

std::string match_of(const std::vector<std::string_view>& words) { return query::fts_match_expression(words); }

// The snippet of each row that `words` find, by row id.
std::vector<std::string> snippets_of(QueryIndex& idx, const std::vector<std::string_view>& words, int64_t tokens,
                                     const std::string& open, const std::string& close, const std::string& ellipsis) {
  // Parameters ?1 to ?5 take the values in the order bind_all gives them: open, close, ellipsis,
  // tokens, then the match expression. Column 0 is the text column. ORDER BY rowid makes the
  // result follow the rows' order.
  auto stmt = idx.raw().prepare(
      "SELECT lirn_snippet(messages_fts, 0, ?1, ?2, ?3, ?4) FROM messages_fts WHERE messages_fts MATCH ?5"
      " ORDER BY rowid");
  stmt.bind_all(open, close, ellipsis, tokens, match_of(words));
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.text(0));
  return out;
}

// Each case runs in its own index holding only its text, so exactly one row comes back. A case
// that leaves out the markers gets "[", "]" and an ellipsis.
TEST(SnippetFunction, ShowsTheWindowWithEachCharacterOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> words;
    int64_t tokens;
    std::string want;
    // Cases leave these three members out, which is why the missing-initializer warning is turned
    // off above.
    std::string open = "[", close = "]", ellipsis = "\u2026";
  };
  const std::string long_text =
      "The build failed because the linker could not find the symbol that the parser needs at run time";
  // Runs far longer than any window, for the cost the header describes; the equals run is 32768
  // bytes long.
  const std::string run(2000, 'x');
  const std::string equals(32768, '=');
  const std::string wide_text = std::string(70, 'x') + " linker " + std::string(70, 'y');
  // A window clamped to 64 trigram tokens spans 66 characters: 29 x, a space, the 6 of linker, a
  // space and 29 y. Both the 65-token case and the largest-int case expect exactly this.
  const std::string wide_window = "\u2026" + std::string(29, 'x') + " [linker] " + std::string(29, 'y') + "\u2026";
  // A window of n tokens shows n + 2 characters. With 1 token, "linker" shows as "[ink]", three
  // characters. A tokens value of 0, a negative value or the lowest int all give that same window.
  const Case cases[] = {
      {"one match in a long text", long_text, {"linker"}, 16, "\u2026e the [linker] could\u2026"},
      {"one match, a wider window", long_text, {"linker"}, 40, "The build failed because the [linker] could \u2026"},
      {"one match, a window of one token", long_text, {"linker"}, 1, "\u2026[ink]\u2026"},
      {"a text shorter than the window", "a linker", {"linker"}, 16, "a [linker]"},
      {"a match cut at the window's end", "a linker", {"linker"}, 5, "a [linke]\u2026"},
      {"the match at the start and at the end",
       "linker errors are the first thing in this message and the last word is linker", {"linker"}, 16,
       "[linker] errors are \u2026"},
      {"a window of one token at the start",
       "linker errors are the first thing in this message and the last word is linker", {"linker"}, 1,
       "[lin]\u2026"},
      {"a word repeated apart", "abc abc abc and then a long stretch of other words before abc comes again", {"abc"},
       16, "[abc] [abc] [abc] and th\u2026"},
      {"a word repeated side by side: one span", "abcabcabc", {"abc"}, 16, "[abcabcabc]"},
      {"side by side, cut by the window", "abcabcabc", {"abc"}, 5, "[abcabca]\u2026"},
      {"matches that share a token", "abcabcabc", {"abcabc"}, 16, "[abcabcabc]"},
      {"matches that share a token, amid text", "xx abcabcabcabc yy", {"abcabc"}, 16, "xx [abcabcabcabc] yy"},
      {"overlapping matches of one letter", std::string(41, 'a'), {"aaa"}, 16,
       "[" + std::string(18, 'a') + "]\u2026"},
      {"overlapping matches over the whole text", std::string(41, 'a'), {"aaa"}, 40,
       "[" + std::string(41, 'a') + "]"},
      {"overlapping matches in a word", "I like banana bread", {"ana"}, 16, "I like b[anana] brea\u2026"},
      {"overlapping matches, the whole text", "I like banana bread", {"ana"}, 40, "I like b[anana] bread"},
      {"overlapping matches, cut at both ends", "I like banana bread", {"ana"}, 5, "\u2026b[anana] \u2026"},
      {"overlapping matches of a longer word", "the mississippi river", {"issi"}, 16, "the m[ississi]ppi ri\u2026"},
      {"several phrases, near and far",
       "connection timeout in the client. Later the server said timeout again, and the connection closed",
       {"connection", "timeout"}, 16, "[connection] [timeout]\u2026"},
      {"several phrases alternating", "timeout connection timeout connection", {"connection", "timeout"}, 40,
       "[timeout] [connection] [timeout] [connection]"},
      // At one place the later phrase's length centres the window, as FTS5 orders them.
      {"a word twice and another at the same place", std::string(40, 'x') + " abcdef " + std::string(30, 'y'),
       {"abc", "abcdef", "abc"}, 16, "\u2026xxxxxx [abcdef] yyyy\u2026"},
      {"the same without the second", std::string(40, 'x') + " abcdef " + std::string(30, 'y'), {"abc", "abcdef"}, 16,
       "\u2026xxxxx [abcdef] yyyyy\u2026"},
      {"sentence start after a full stop",
       "First sentence here. Second sentence holds the needle word. Third: needle again and more words after",
       {"needle"}, 40, "\u2026Second sentence holds the [needle] word. Thi\u2026"},
      {"sentence start after a colon and blank lines",
       "Intro line:\n\n   needle after blank lines and spaces that go on for a while longer still", {"needle"}, 16,
       "\u2026:\n\n   [needle] after\u2026"},
      {"case differences", "The PARSER and the Parser and the parser", {"pArSeR"}, 40,
       "The [PARSER] and the [Parser] and the [parser]"},
      {"multibyte text",
       "\u00dcberpr\u00fcfung der Gr\u00f6\u00dfe: die Gr\u00f6\u00dfe ist gr\u00f6\u00dfer als erwartet \u2014 "
       "\u5927\u304d\u3055 \u5927\u304d\u3055 \u00b7 \u00f1and\u00fa",
       {"gr\u00f6\u00dfe"}, 16, "\u2026die [Gr\u00f6\u00dfe] ist [gr\u00f6\u00df]\u2026"},
      {"multibyte text after emoji", "emoji \U0001F642\U0001F642 then gr\u00f6\u00dfe after the emoji and more words",
       {"gr\u00f6\u00dfe"}, 16, "emoji \U0001F642\U0001F642 then [gr\u00f6\u00df]\u2026"},
      {"a phrase longer than the window",
       "before this the whole phrase of many many words follows right here and after it more",
       {"the whole phrase of many many words follows right here"}, 16, "before this [the wh]\u2026"},
      {"a long run of one character", run, {"xxxxxxxx"}, 16, "[" + std::string(18, 'x') + "]\u2026"},
      {"a long run after a sentence", "head. " + run, {"xxxxxxxx"}, 16, "\u2026[" + std::string(18, 'x') + "]\u2026"},
      // Marked once, the snippet stays the window's size, not the run's 16 times over.
      {"a 3-character word over a 32K run", equals, {"==="}, 16, "[" + std::string(18, '=') + "]\u2026"},
      {"a long run of white space before the match", "start." + std::string(3000, ' ') + "needle end", {"needle"},
       16, "\u2026" + std::string(8, ' ') + "[needle] end"},
      // FTS5 puts the end of a token on invalid UTF-8 past the text.
      {"invalid UTF-8 at the end, in the match", "a needle\xC3", {"dle\xC3"}, 16, "a nee[dle\xC3]"},
      {"invalid UTF-8 at the end, after the match", "a needle\xC3", {"needle"}, 16, "a [needle]\xC3"},
      // An index of an earlier release holds a NUL; its full-text entry ends there.
      {"a NUL in the stored text", std::string("before\0after", 12), {"before"}, 16, "[before]"},
      {"no markers", "I like banana bread", {"ana"}, 16, "I like banana brea", "", "", ""},
      {"the search's markers", "I like banana bread", {"ana"}, 16, "I like b\uE000anana\uE001 brea\u2026", "\uE000",
       "\uE001"},
      // The text's own: nothing of it is dropped, and its own marks read as none.
      {"the text's own double stars", "Use **bold** text for the headings", {"bold"}, 16,
       "Use **\uE000bold\uE001** text \u2026", "\uE000", "\uE001"},
      {"the text's own marks", "prompt \uE0A0 main \uE000 done", {"main"}, 16,
       "prompt \uE0A0 \uE000main\uE001 \uFFFD do\u2026", "\uE000", "\uE001"},
      {"the text's own marks, with other markers", "\uE001 a \uE000\uE001 main \uE000", {"main"}, 16,
       "\uFFFD a \uFFFD\uFFFD [main] \uFFFD"},
      // A match longer than the window, or cut by it, is marked as far as it shows.
      {"a word longer than the window", "the proxy answered ERR_CONNECTION_REFUSED_BY_PEER_AT_STARTUP again",
       {"ERR_CONNECTION_REFUSED_BY_PEER_AT_STARTUP"}, 16, "\u2026[ION_REFUSED_BY_PEE]\u2026"},
      {"markers of several characters", "xx abcabcabcabc yy", {"abcabc"}, 5, "xx <b>abca</b>...", "<b>", "</b>",
       "..."},
      // Characters whose case fold is shorter or longer in UTF-8 (the tokenizer's own ends
      // are off by the difference): a mark covers the match, whole characters only.
      {"a fold shorter than its character, at the end", "temperature 300\u212A", {"300k"}, 16,
       "temperature [300\u212A]"},
      {"a fold shorter than its character, amid text", "ab\u2126cd", {"b\u03A9c"}, 16, "a[b\u2126c]d"},
      {"a fold longer than its character", "ab\u023Acd", {"b\u023Ac"}, 16, "a[b\u023Ac]d"},
      {"shorter folds before the match", "\u212A\u212A\u212A\u212A needle \u2126\u2126 end", {"needle"}, 16,
       "\u212A\u212A\u212A\u212A [needle] \u2126\u2126 end"},
      {"the window ends in such characters", "needle \u212A\u212A\u212A\u212A\u212A\u212A\u212A\u212A\u212A",
       {"needle"}, 8, "[needle] \u212A\u212A\u212A\u2026"},
      {"the window ends in longer folds", "needle \u023A\u023A\u023A\u023A\u023A\u023A\u023A\u023A\u023A",
       {"needle"}, 8, "[needle] \u023A\u023A\u023A\u2026"},
      // snippet() takes 1 to 64 tokens.
      {"no tokens: one", long_text, {"linker"}, 0, "\u2026[ink]\u2026"},
      {"fewer than none: one", long_text, {"linker"}, -7, "\u2026[ink]\u2026"},
      {"the fewest an integer holds: one", long_text, {"linker"}, std::numeric_limits<int32_t>::min(),
       "\u2026[ink]\u2026"},
      {"more than 64: 64", wide_text, {"linker"}, 65, wide_window},
      {"the most an integer holds: 64", wide_text, {"linker"}, std::numeric_limits<int32_t>::max(), wide_window},
  };
  for (const auto& c : cases) {
    // Names the failing case in the report, since the loop shares one test.
    SCOPED_TRACE(c.name);
    QueryIndex idx;
    with_texts(idx, {c.text});
    // A one-element vector: the match must find the case's single row and give exactly the wanted
    // snippet.
    EXPECT_EQ(snippets_of(idx, c.words, c.tokens, c.open, c.close, c.ellipsis), std::vector<std::string>{c.want});
  }
}

// Lower-cased characters of `s`, one for each of its characters.
std::u32string lowered(std::string_view s) {
  // Lowers each code point on its own, with a simple case map. The output keeps one element per
  // input character, so an index into it is a character position in `s`.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s, i);
    out += text::to_lower_simple(d.cp);
    i += d.len;
  }
  return out;
}

// What holds for every snippet, whatever window it shows: one stretch of the text,
// each character once and at most the window's tokens of it (a trigram spans three
// characters); marks that open and close in turn and never touch; and every occurrence
// of a word marked as far as the stretch shows it.
void expect_sound_snippet(const std::string& snippet, const std::string& text,
                          const std::vector<std::string_view>& words, int64_t tokens) {
  // The same markers the corpus test passes in its SQL; they must stay in step with it.
  const std::string open = "\uE000", close = "\uE001", cut = "\u2026";
  std::string_view body = snippet;
  // An ellipsis at either end means the window cut the text there, and it decides below which end
  // of the text must match.
  const bool cut_before = body.starts_with(cut), cut_after = body.ends_with(cut);
  if (cut_before) body.remove_prefix(cut.size());
  if (cut_after) body.remove_suffix(cut.size());
  std::string plain;
  std::vector<bool> marked;  // per byte of `plain`
  bool inside = false;
  // Splits the body into plain bytes and marks. The open and close marks are each three bytes in
  // UTF-8, so moving by open.size() also skips a close.
  for (size_t i = 0; i < body.size();) {
    if (body.substr(i).starts_with(open) || body.substr(i).starts_with(close)) {
      const bool opens = body.substr(i).starts_with(open);
      // An open may only come outside a span and a close only inside one.
      ASSERT_NE(opens, inside) << "marks out of turn";
      // A close right before an open means two spans touch, where one span is wanted. An open
      // right before a close means an empty span.
      ASSERT_FALSE(body.substr(0, i).ends_with(opens ? close : open)) << (opens ? "touching spans" : "an empty span");
      inside = opens;
      i += open.size();
      continue;
    }
    // Copied byte by byte; marked grows alongside, so marked[i] tells whether byte i of `plain`
    // lay inside a span.
    plain += body[i];
    marked.push_back(inside);
    ++i;
  }
  ASSERT_FALSE(inside) << "a span left open";
  ASSERT_TRUE(utf8::is_valid(snippet)) << "a character split";
  // Trigrams make n tokens cover n + 2 characters. For example, 16 tokens allow at most 18, as in
  // the cases' runs of 18 x inside marks.
  ASSERT_LE(utf8::count_chars(plain), static_cast<size_t>(tokens) + 2);
  // With no cut at the start, the stretch must begin the text. With a cut only at the start, it
  // must end the text. With both cut, it may sit anywhere in the text.
  if (!cut_before) {
    ASSERT_TRUE(std::string_view(text).starts_with(plain)) << "not the text's start";
  } else if (!cut_after) {
    ASSERT_TRUE(std::string_view(text).ends_with(plain)) << "not the text's end";
  } else {
    ASSERT_NE(text.find(plain), std::string::npos) << "not a stretch of the text";
  }
  // Marks by character: lower-casing keeps one character for one here.
  std::vector<bool> marked_chars;
  // Takes each character's mark from its first byte; the UTF-8 check above rules out marks inside
  // a character.
  for (size_t i = 0; i < plain.size(); i += utf8::decode(plain, i).len) marked_chars.push_back(marked[i]);
  const std::u32string haystack = lowered(plain);
  for (const auto word : words) {
    const std::u32string needle = lowered(word);
    // Searching again from at + 1 finds overlapping occurrences as well, such as "ana" at two
    // places in "banana". This loop checks only occurrences that lie wholly inside the stretch.
    for (auto at = haystack.find(needle); at != std::u32string::npos; at = haystack.find(needle, at + 1)) {
      for (size_t k = at; k < at + needle.size(); ++k) {
        ASSERT_TRUE(marked_chars[k]) << "an unmarked match";
      }
    }
  }
  // A match the window cuts is marked as far as it shows, wherever it begins or ends:
  // seen where only one place of the text fits the stretch.
  const std::u32string whole = lowered(text);
  // Locates the stretch in the lowered text. It has one place when an end is uncut. Otherwise the
  // loop collects at most two places, since a second one already makes the place unknown.
  std::vector<size_t> places;
  if (!cut_before || !cut_after) {
    // Cut only at the start, so the stretch is the text's tail; for example, a 10-character
    // stretch of a 30-character text begins at 20.
    places.push_back(cut_before ? whole.size() - haystack.size() : 0);
  } else {
    for (auto at = whole.find(haystack); at != std::u32string::npos && places.size() < 2;
         at = whole.find(haystack, at + 1)) {
      places.push_back(at);
    }
  }
  // With no single place, the checks of cut matches and stray marks are skipped for this snippet.
  if (places.size() != 1) return;
  const size_t begin = places[0], end = begin + haystack.size();
  std::vector<bool> in_match(whole.size(), false);
  for (const auto word : words) {
    const std::u32string needle = lowered(word);
    // Occurrences starting before `begin` are kept, because they may still reach into the stretch.
    // The search stops at the first occurrence starting at or past `end`.
    for (auto at = whole.find(needle); at != std::u32string::npos && at < end; at = whole.find(needle, at + 1)) {
      // Records every character any occurrence covers up to the stretch's end, for the stray-mark
      // check below.
      for (size_t k = at; k < at + needle.size(); ++k) in_match[k] = true;
      // Only the part of the occurrence inside [begin, end) must be marked, as with the long error
      // word cut at both ends in the table.
      for (size_t k = std::max(at, begin); k < std::min(at + needle.size(), end); ++k) {
        ASSERT_TRUE(marked_chars[k - begin]) << "a match the window cuts left unmarked";
      }
    }
  }
  // The converse check: a mark outside every occurrence fails. One example is a mark pushed a
  // character too far by a case fold of a different length.
  for (size_t k = 0; k < marked_chars.size(); ++k) {
    ASSERT_TRUE(!marked_chars[k] || in_match[begin + k]) << "a mark on a character outside every match";
  }
}

// The fixed seed makes the corpus, and so any failure, the same on every run.
TEST(SnippetFunction, EverySnippetOverAGeneratedCorpusIsSound) {
  const std::vector<std::string> vocabulary = {
      "the",   "parser", "Parser", "PARSER", "timeout", "connection", "abc",  "abcabc", "aaa",    "größe",
      "GRÖSSE", "大きさ", "🙂",     "x",      "xx",      "end.",       "note:", "a.b",    "ñandú", "linker",
      // Case folds of another length in UTF-8: KELVIN SIGN, OHM SIGN, A WITH STROKE.
      "300\u212A", "ab\u2126cd", "\u212A\u2126", "ab\u023Acd", "\u023A\u023A"};
  // The empty gap runs words together, as in "abcabc" followed by "abc". Full stops, colons and
  // newlines give sentence starts, and repeated spaces make a single space the likeliest gap.
  const std::vector<std::string> gaps = {" ", " ", " ", "  ", "\n", ". ", ": ", ".\n\n", "", "\t"};
  std::mt19937 rng(7);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // Every fifth text has up to 120 words and the others up to 25, so many texts are longer than
    // the widest window tried.
    const size_t words = 1 + rng() % (i % 5 == 0 ? 120 : 25);
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) text += pick(gaps);
      text += pick(vocabulary);
    }
    texts.push_back(text);
  }
  QueryIndex idx;
  with_texts(idx, texts);
  // Some queries are the lower-case forms of the fold characters in the vocabulary, so they find
  // those texts only through case folding.
  const std::vector<std::vector<std::string_view>> queries = {
      {"parser"}, {"PARSER"},     {"timeout", "connection"}, {"abc"},   {"aaa"},        {"größe"},
      {"大きさ"}, {"linker", "the"}, {"abc", "parser", "the"}, {"xxx"}, {"end. note"}, {"ñandú"},
      {"aaa", "aaa", "abc", "aaa"}, {"300k"}, {"b\u03C9c"}, {"b\u023Ac"}, {"\u03C9cd"}, {"\u2C65cd"},
  };
  for (const auto& words : queries) {
    // Three windows: 16 tokens, a tiny one of 3, and 30.
    for (const int64_t tokens : {16, 3, 30}) {
      auto stmt = idx.raw().prepare(
          "SELECT rowid, lirn_snippet(messages_fts, 0, '\uE000', '\uE001', '\u2026', ?1) FROM messages_fts"
          " WHERE messages_fts MATCH ?2");
      stmt.bind_all(tokens, match_of(words));
      size_t rows = 0;
      while (stmt.step()) {
        ++rows;
        // Maps a rowid back to its text, relying on with_texts adding the rows in order from rowid
        // 1.
        const auto row = static_cast<size_t>(stmt.int64(0) - 1);
        SCOPED_TRACE(match_of(words) + ", " + std::to_string(tokens) + " tokens, row " + std::to_string(row + 1));
        expect_sound_snippet(stmt.text(1), texts.at(row), words, tokens);
        // A fatal assertion only returns from the helper, so the test stops here rather than
        // report the same fault for every later row.
        if (::testing::Test::HasFatalFailure()) return;
      }
      // Each query must find at least one row at every window size, so that none of the checks
      // pass on an empty result.
      EXPECT_GT(rows, 0u) << match_of(words);
    }
  }
}

}  // namespace
}  // namespace lirn
