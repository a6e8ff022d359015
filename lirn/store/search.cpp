// Full-text search over message text: the trigram index, or a substring scan when a
// word is too short for trigrams.
#include <fmt/format.h>

#include <map>

#include "lirn/store/query_util.hpp"
#include "lirn/store/store.hpp"

namespace lirn {
namespace {

// Both statements select the session columns first (positions 0-18, read by
// row_to_meta) and then the hit: seq, sidechain id, role, time, and the snippet or the
// full text. Joining the session here reads hits and their sessions in one pass, from
// one snapshot; a message whose session is gone has no row.
constexpr int kHitColumn = 19;

const std::string& full_text_sql_head() {
  static const std::string sql = "SELECT " + query::kSessionColumns +
                                 ",\n"
                                 "       m.seq, m.sidechain_id, m.role, m.ts,\n"
                                 "       snippet(messages_fts, 0, ?, ?, '\u2026', 16)\n"
                                 "FROM messages_fts\n"
                                 "JOIN messages m ON m.id = messages_fts.rowid\n"
                                 "JOIN sessions s ON s.key = m.session_key\n"
                                 "LEFT JOIN user_data u ON u.session_key = s.key\n"
                                 "WHERE messages_fts MATCH ?";
  return sql;
}

const std::string& substring_sql_head() {
  static const std::string sql = "SELECT " + query::kSessionColumns +
                                 ",\n"
                                 "       m.seq, m.sidechain_id, m.role, m.ts, m.text\n"
                                 "FROM messages m JOIN sessions s ON s.key = m.session_key\n"
                                 "LEFT JOIN user_data u ON u.session_key = s.key\n"
                                 "WHERE ";
  return sql;
}

// The filter's narrowing, appended after the match conditions.
std::string filter_suffix(const SearchFilter& filter, std::vector<sql::Value>& params) {
  if (filter.agents.size() > kMaxFilterItems || filter.projects.size() > kMaxFilterItems) {
    throw Error(std::string(kTooManyFilterItems));
  }
  std::string suffix;
  if (!filter.agents.empty()) {
    suffix += fmt::format(" AND s.agent_id IN ({})", placeholders(filter.agents.size()));
    for (const auto agent : filter.agents) params.emplace_back(std::string(agent.as_str()));
  }
  if (!filter.projects.empty()) {
    suffix += fmt::format(" AND s.project_path IN ({})", placeholders(filter.projects.size()));
    for (const auto& path : filter.projects) params.emplace_back(path);
  }
  if (filter.since) {
    suffix += " AND s.updated_at >= ?";
    params.emplace_back(*filter.since);
  }
  return suffix;
}

}  // namespace

size_t search_word_count(std::string_view text) { return query::split_words(text).list.size(); }

std::pair<std::vector<SearchHit>, bool> Store::search_with(const std::string& text, const SearchFilter& filter) {
  const auto words = query::split_words(text);
  if (words.list.empty()) return {{}, false};
  if (words.list.size() > kMaxSearchWords) throw Error(std::string(kTooManyWords));

  std::string sql;
  std::vector<sql::Value> params;
  std::vector<std::string> like_patterns;
  if (words.full_text) {
    params.emplace_back(std::string("\uE000"));
    params.emplace_back(std::string("\uE001"));
    params.emplace_back(query::fts_match_expression(words.list));
    const auto suffix = filter_suffix(filter, params);
    // Best match first by bm25, asked for as the table's rank: FTS5 then hands rows
    // over already sorted, so only the rows up to the limit are joined and given a
    // snippet, instead of every match before a sort.
    sql = fmt::format("{} AND rank MATCH 'bm25()'{}\nORDER BY rank LIMIT ?", full_text_sql_head(), suffix);
  } else {
    std::string conditions;
    for (const auto word : words.list) {
      if (!conditions.empty()) conditions += " AND ";
      conditions += "m.text LIKE ? ESCAPE '\\'";
      like_patterns.push_back(query::like_contains(word));
      params.emplace_back(like_patterns.back());
    }
    const auto suffix = filter_suffix(filter, params);
    sql = fmt::format("{}{}{}\nORDER BY m.ts DESC LIMIT ?", substring_sql_head(), conditions, suffix);
  }
  params.emplace_back(filter.limit >= 1 ? filter.limit : int64_t{60});

  auto hits = with_reader([&](sql::Connection& conn) {
    for (const auto& pattern : like_patterns) query::check_like_pattern(conn, pattern);
    auto& stmt = conn.cached(sql);
    sql::ResetGuard guard(stmt);
    query::bind_values(stmt, 1, params);
    std::vector<SearchHit> out;
    std::map<std::string, SessionMeta, std::less<>> sessions;  // each session converted once
    while (stmt.step()) {
      SearchHit hit;
      const auto key = stmt.text_view(0);
      auto it = sessions.find(key);
      if (it == sessions.end()) it = sessions.emplace(std::string(key), row_to_meta(stmt)).first;
      hit.meta = it->second;
      hit.seq = stmt.strict_int64(kHitColumn);
      hit.sidechain_id = stmt.strict_opt_text(kHitColumn + 1);
      hit.role = stmt.strict_opt_text(kHitColumn + 2).value_or("");
      hit.ts = stmt.strict_opt_int64(kHitColumn + 3);
      hit.snippet = words.full_text ? stmt.text(kHitColumn + 4)
                                    : query::substring_snippet(stmt.strict_text(kHitColumn + 4), words.list.front());
      out.push_back(std::move(hit));
    }
    return out;
  });
  return {std::move(hits), !words.full_text};
}

}  // namespace lirn
