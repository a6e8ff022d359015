#pragma once

#include "lirn/util/sqlite.hpp"

// Full-text settings for filling an index that nobody reads until it is finished (the
// staging file of a one-time build). Rows and terms are exactly those of a default
// build; only how the full-text index lays them out while they go in differs.
namespace lirn {

// A larger in-memory term hash and no merging while rows go in: fewer, larger
// segments are written and none is rewritten. The settings are stored in the
// database, so every connection to it (the store's writer too) follows them.
void begin_bulk_load(sql::Connection& conn);

// Merges the full-text index into one segment (later searches read just that one) and
// puts the table's stored settings back to their defaults, since other programs
// open the finished index. Throws the database's error.
void finish_bulk_load(sql::Connection& conn);

}  // namespace lirn
