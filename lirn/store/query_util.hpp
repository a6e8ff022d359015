#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lirn/util/sqlite.hpp"

// SQL fragments and helpers shared by the listing, search and paged-search queries.
// Only these fixed fragments and generated placeholders are spliced into SQL text;
// every value a caller gives is bound.
namespace lirn::query {

// Whether archived sessions take part in a query (and in the root folding).
enum class Archived { Included, Excluded };

// The 19 session columns that row_to_meta reads, by position.
extern const std::string kSessionColumns;

// The session columns with the activity and message count rolled up over direct children.
const std::string& rolled_columns(Archived archived);
// The latest of a session's own activity and its children's.
const std::string& rolled_activity(Archived archived);
// A session's message count plus its children's.
const std::string& rolled_messages(Archived archived);
// True for a session without a parent in the index (or, when excluding, an archived parent).
const std::string& root_condition(Archived archived);

// The words of a search text (split at white space and NUL) and whether the trigram
// index can answer for all of them (every word has at least three characters).
struct Words {
  std::vector<std::string_view> list;  // views into the text given to split_words
  bool full_text = false;
};
Words split_words(std::string_view text);

// Each word as an FTS5 string (a '"' doubled), joined by " AND ": no operator of the
// user's reaches the full-text parser.
std::string fts_match_expression(const std::vector<std::string_view>& words);

// "%" + escape_like(text) + "%", for LIKE ... ESCAPE '\'.
std::string like_contains(std::string_view text);

// Throws a clear lirn::Error when `pattern` is longer than the connection's LIKE
// pattern limit, which SQLite would otherwise report only once a row is compared.
void check_like_pattern(sql::Connection& conn, std::string_view pattern);

// Binds `values` from index `first` on.
void bind_values(sql::Statement& stmt, int first, const std::vector<sql::Value>& values);

// Appends `text` with every U+E000 and U+E001, the characters that mark a match in a
// snippet, shown as U+FFFD: a message's own never reads as a mark.
void append_unmarked(std::string& out, std::string_view text);

// The text around the first case-insensitive occurrence of `word` in `text`: up to 40
// characters before it, the occurrence between U+E000 and U+E001, up to 80 after, with
// "…" where text is cut; the first 120 characters, unmarked, when it does not occur.
// The text's own U+E000 and U+E001 are shown as U+FFFD.
std::string substring_snippet(std::string_view text, std::string_view word);

}  // namespace lirn::query
