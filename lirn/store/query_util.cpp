/*
 * Builds the fixed SQL text shared by session queries and turns search text into words, FTS5 match
 * expressions, LIKE patterns and snippets. Each rolled fragment is formatted once into a
 * function-local static in two forms, chosen by Archived: one counts every direct child, the other
 * only children with archived = 0. substring_snippet frames the first case-insensitive occurrence
 * with U+E000 and U+E001, and append_unmarked keeps the text's own such characters from passing
 * for marks.
 */
#include "lirn/store/query_util.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::query {
namespace {

// Picks the fragment of a pair by whether archived children take part.
const std::string& pick(Archived archived, const std::string& included, const std::string& excluded) {
  return archived == Archived::Included ? included : excluded;
}

// The fragments are correlated on the outer alias s: a child is any row c whose parent_key is
// s.key, and the second form also drops archived children.
const std::string kChildIncluded = "c.parent_key = s.key";
const std::string kChildExcluded = "c.parent_key = s.key AND c.archived = 0";

std::string activity_of(const std::string& child) {
  // COALESCE turns the NULL that the subquery gives when no child matches into 0, so a session
  // without children keeps its own updated_at.
  return fmt::format(
      "MAX(s.updated_at, COALESCE((SELECT MAX(c.updated_at) FROM sessions c\n      WHERE {}), 0))", child);
}

std::string messages_of(const std::string& child) {
  return fmt::format(
      "s.message_count + COALESCE((SELECT SUM(c.message_count) FROM sessions c\n      WHERE {}), 0)", child);
}

std::string columns_of(const std::string& child) {
  return fmt::format(
      "s.key, s.agent_id, s.native_id, s.title, s.project_path, s.project_name,\n"
      "     s.git_branch, s.created_at,\n"
      "     {},\n"
      "     {},\n"
      "     s.tokens_used, s.model, s.source, s.archived, s.file_path, s.file_size,\n"
      "     COALESCE(u.favorite,0), COALESCE(u.pinned,0), s.host",
      activity_of(child), messages_of(child));
}

}  // namespace

const std::string kSessionColumns =
    "s.key, s.agent_id, s.native_id, s.title, s.project_path, s.project_name,\n"
    "    s.git_branch, s.created_at, s.updated_at, s.message_count, s.tokens_used, s.model, s.source,\n"
    "    s.archived, s.file_path, s.file_size, COALESCE(u.favorite,0), COALESCE(u.pinned,0), s.host";

const std::string& rolled_columns(Archived archived) {
  static const std::string included = columns_of(kChildIncluded);
  static const std::string excluded = columns_of(kChildExcluded);
  return pick(archived, included, excluded);
}

const std::string& rolled_activity(Archived archived) {
  static const std::string included = activity_of(kChildIncluded);
  static const std::string excluded = activity_of(kChildExcluded);
  return pick(archived, included, excluded);
}

const std::string& rolled_messages(Archived archived) {
  static const std::string included = messages_of(kChildIncluded);
  static const std::string excluded = messages_of(kChildExcluded);
  return pick(archived, included, excluded);
}

const std::string& root_condition(Archived archived) {
  // A session counts as a root when its parent key is empty or names no session in the index. The
  // excluding form also counts one whose parent is archived, since it looks only for unarchived
  // parents.
  static const std::string included =
      "(s.parent_key = '' OR NOT EXISTS (SELECT 1 FROM sessions p WHERE p.key = s.parent_key))";
  static const std::string excluded =
      "(s.parent_key = '' OR NOT EXISTS (\n"
      "       SELECT 1 FROM sessions p WHERE p.key = s.parent_key AND p.archived = 0\n"
      "     ))";
  return pick(archived, included, excluded);
}

Words split_words(std::string_view text) {
  Words words;
  // SQLite reads a full-text expression only up to a NUL, so a NUL separates words too.
  for (auto piece : text::split_white_space(text)) {
    while (!piece.empty()) {
      // find returns npos when there is no NUL, so min clamps it to the piece's length and the
      // whole piece becomes one word.
      const size_t nul = std::min(piece.find('\0'), piece.size());
      if (nul > 0) words.list.push_back(piece.substr(0, nul));
      // Drops the word and its NUL. At the end, min stops at the size: "ab" gives nul 2 and
      // removes 2 bytes, not 3. A leading or doubled NUL gives nul 0 and adds no empty word.
      piece.remove_prefix(std::min(nul + 1, piece.size()));
    }
  }
  // all_of is true on an empty list, so text of only white space gives full_text true with no
  // words.
  words.full_text = std::all_of(words.list.begin(), words.list.end(),
                                [](std::string_view w) { return utf8::count_chars(w) >= 3; });
  return words;
}

std::string fts_match_expression(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto word : words) {
    if (!out.empty()) out += " AND ";
    out += '"';
    for (const char ch : word) {
      // Inside an FTS5 string a double quote is written twice: the word say"hi becomes "say""hi".
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

std::string like_contains(std::string_view text) {
  std::string out = "%";
  out += escape_like(text);
  out += '%';
  return out;
}

void check_like_pattern(sql::Connection& conn, std::string_view pattern) {
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (limit >= 0 && pattern.size() > static_cast<size_t>(limit)) {
    throw Error(fmt::format("search text too long: its match pattern has {} bytes, at most {} are allowed",
                            pattern.size(), limit));
  }
}

void bind_values(sql::Statement& stmt, int first, const std::vector<sql::Value>& values) {
  for (const auto& v : values) stmt.bind(first++, v);
}

void append_unmarked(std::string& out, std::string_view text) {
  // The marks are EE 80 80 and EE 80 81 in UTF-8; 0xEE never continues a character.
  size_t kept = 0;
  for (size_t pos = text.find("\xEE\x80"); pos != std::string_view::npos; pos = text.find("\xEE\x80", pos + 1)) {
    // The bounds test keeps a trailing EE 80 without a third byte from being read past the end;
    // such bytes are copied unchanged.
    if (pos + 2 < text.size() && (text[pos + 2] == '\x80' || text[pos + 2] == '\x81')) {
      out.append(text.substr(kept, pos - kept));
      out += "\uFFFD";
      kept = pos + 3;
    }
  }
  out.append(text.substr(kept));
}

std::string substring_snippet(std::string_view text, std::string_view word) {
  constexpr size_t kBefore = 40, kAfter = 80, kUnmatched = 120;
  // Byte offset of every character of `text` (plus the end), and its simple lowercase:
  // one character maps to one, so positions in the lowered text are positions in `text`.
  std::vector<size_t> offsets;
  std::vector<char32_t> lowered;
  // utf8::decode yields each code point and its byte length, and offsets records where each one
  // starts, so character indexes map back to byte ranges of `text`.
  for (size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    offsets.push_back(i);
    lowered.push_back(text::to_lower_simple(d.cp));
    i += d.len;
  }
  offsets.push_back(text.size());
  std::vector<char32_t> needle;
  for (size_t i = 0; i < word.size();) {
    const auto d = utf8::decode(word, i);
    needle.push_back(text::to_lower_simple(d.cp));
    i += d.len;
  }

  const size_t n = lowered.size();
  auto slice = [&](size_t from, size_t to) { return text.substr(offsets[from], offsets[to] - offsets[from]); };
  // An empty needle counts as no occurrence, since std::search would report a match at position 0.
  const auto it = needle.empty() ? lowered.end()
                                 : std::search(lowered.begin(), lowered.end(), needle.begin(), needle.end());
  std::string out;
  if (it == lowered.end()) {
    append_unmarked(out, slice(0, std::min(n, kUnmatched)));
    return out;
  }

  const auto a = static_cast<size_t>(it - lowered.begin());
  // With the match at character 100 and a 6-character needle, a = 100 and b = 106. The snippet
  // opens with an ellipsis at character 60 and ends at 186, with a closing ellipsis only if n
  // exceeds 186.
  const size_t b = std::min(n, a + needle.size());
  if (a > kBefore) out += "\u2026";
  append_unmarked(out, slice(a > kBefore ? a - kBefore : 0, a));
  out += "\uE000";
  append_unmarked(out, slice(a, b));
  out += "\uE001";
  append_unmarked(out, slice(b, std::min(n, b + kAfter)));
  if (b + kAfter < n) out += "\u2026";
  return out;
}

}  // namespace lirn::query
