#pragma once

#include <sqlite3.h>

#include <vector>

// A row's full-text matches, read phrase by phrase.
//
// FTS5's instance list (xInst) costs the row's matches times the query's phrases to
// build, so a query that names one word 32 times pays 32 × 32 times over. Here each
// phrase's matches are read on their own; and a phrase that matches where an earlier
// phrase of its size matches is that phrase again (a match fixes every token of a
// phrase), so its matches are not read twice.
namespace lirn::store_detail {

// Phrases of the query that are one phrase, in the current row.
struct PhraseGroup {
  int first_phrase = 0;  // the lowest index: the phrase whose matches are read
  int last_phrase = 0;   // the highest index
  int phrases = 0;       // how many phrases of the query it stands for
  int size = 0;          // tokens in one match
  // Its first match; column -1 when the row holds none.
  int column = -1;
  int offset = 0;
};

// The groups of the current row's phrases, in order of their first phrase, and the
// group of each phrase. Sound for the plain phrases search writes (no NEAR, no prefix):
// there two phrases that match at one place match at the same places everywhere.
struct PhraseGroups {
  std::vector<PhraseGroup> groups;
  std::vector<int> group_of;
};

// Fills `out` for the current row; an SQLite error code on failure.
int group_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, PhraseGroups& out);

// Calls `f(column, offset)` for each match of `group` in the current row, in column and
// offset order; an SQLite error code on failure.
template <class F>
int for_each_match(const Fts5ExtensionApi* api, Fts5Context* fts, const PhraseGroup& group, F&& f) {
  Fts5PhraseIter iter;
  int column = -1, offset = 0;
  const int rc = api->xPhraseFirst(fts, group.first_phrase, &iter, &column, &offset);
  for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) f(column, offset);
  return rc;
}

}  // namespace lirn::store_detail
