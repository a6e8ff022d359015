#pragma once

#include "lirn/util/sqlite.hpp"

// The search snippet without a cost that grows with the square of a row's matches.
//
// FTS5's snippet() scores a window at every match by walking all the row's matches
// again, and looks for sentence starts by walking back over white space at every
// token: a message of one long run of a letter, or of spaces, costs seconds. The
// function here picks the same window with windows that slide over the matches in
// order, so its cost is linear in the row. It marks matches that overlap or touch as
// one span, where snippet() writes the text between them again (trigrams of "banana"
// overlap), so each character of the window is written once.
namespace lirn::store_detail {

// Registers the FTS5 auxiliary function lirn_snippet(messages_fts, column, open, close,
// ellipsis, tokens) on `conn`: the window snippet() gives for the same arguments, for a
// match expression of plain phrases (phrase_matches.hpp), over the index's trigram
// tokenizer. `tokens` is taken into snippet()'s documented range, 1 to 64.
void register_snippet_function(sql::Connection& conn);

}  // namespace lirn::store_detail
