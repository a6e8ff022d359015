/*
 * Sorts the current row's query phrases into groups by reading each phrase's first match. A phrase
 * whose first match has the same column, offset and token count as an earlier group's joins that
 * group. Otherwise it starts a new group at index `found`, and group_of records that index for
 * every phrase.
 */
#include "lirn/store/phrase_matches.hpp"

#include <cstddef>

namespace lirn::store_detail {

int group_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, PhraseGroups& out) {
  out.groups.clear();
  const int phrases = api->xPhraseCount(fts);
  out.group_of.assign(static_cast<std::size_t>(phrases > 0 ? phrases : 0), 0);
  for (int p = 0; p < phrases; ++p) {
    PhraseGroup g;
    g.first_phrase = g.last_phrase = p;
    g.phrases = 1;
    g.size = api->xPhraseSize(fts, p);
    Fts5PhraseIter iter;
    const int rc = api->xPhraseFirst(fts, p, &iter, &g.column, &g.offset);
    if (rc != SQLITE_OK) return rc;
    size_t found = out.groups.size();
    // A phrase with no match in this row (column -1) or with no tokens is never compared, so it
    // always gets a group of its own.
    if (g.column >= 0 && g.size > 0) {
      for (std::size_t i = 0; i < out.groups.size(); ++i) {
        const PhraseGroup& other = out.groups[i];
        if (other.column == g.column && other.offset == g.offset && other.size == g.size) {
          found = i;
          break;
        }
      }
    }
    if (found < out.groups.size()) {
      out.groups[found].last_phrase = p;
      ++out.groups[found].phrases;
    } else {
      out.groups.push_back(g);
    }
    out.group_of[static_cast<std::size_t>(p)] = static_cast<int>(found);
  }
  return SQLITE_OK;
}

}  // namespace lirn::store_detail
