#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lirn/util/sqlite.hpp"

struct fts5_api;

// Relevance ranking of full-text hits without FTS5's own ORDER BY rank.
//
// FTS5 ranks by bm25 through a sorter over every match and one size lookup per matching
// row; for a word that half the messages hold, that is most of a search's time. The
// function here gives the same bm25 value to the last bit, reading the row sizes in one
// pass in rowid order, and best_hits keeps only the best rows as it reads.
namespace lirn::store_detail {

// The connection's FTS5 interface, through which auxiliary functions are registered;
// throws when the extension is missing or too old.
fts5_api& full_text_api(sql::Connection& conn);

// Registers the FTS5 auxiliary function lirn_bm25(messages_fts) on `conn`: bm25 with
// every column weighted 1, as bm25(messages_fts) computes it for a match expression of
// plain phrases (phrase_matches.hpp), at a cost linear in the row's matches.
void register_rank_function(sql::Connection& conn);

// The rowids of the best rows, best first, and how many rows were scored.
struct BestHits {
  std::vector<int64_t> rowids;
  size_t scored = 0;
};

// Steps `stmt`, whose rows are (rowid, lirn_bm25 score), and keeps the best `limit`
// rows: score ascending, then rowid ascending, the order that FTS5's ORDER BY rank gives.
BestHits best_hits(sql::Statement& stmt, size_t limit);

}  // namespace lirn::store_detail
