#pragma once

#include "lirn/util/sqlite.hpp"

// The search snippet without a cost that grows with the square of a row's matches.
//
// FTS5's snippet() scores a window at every match by walking all the row's matches
// again, and looks for sentence starts by walking back over white space at every
// token: a message of one long run of a letter, or of spaces, costs seconds. The
// function here picks the same window and writes the same text, byte for byte, with
// windows that slide over the matches in order, so its cost is linear in the row.
namespace lirn::store_detail {

// Registers the FTS5 auxiliary function lirn_snippet(messages_fts, column, open, close,
// ellipsis, tokens) on `conn`: what snippet() gives for the same arguments.
void register_snippet_function(sql::Connection& conn);

}  // namespace lirn::store_detail
