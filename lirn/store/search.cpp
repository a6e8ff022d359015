// Full-text search over message text: the trigram index, or a substring scan when a
// word is too short for trigrams.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <unordered_map>

#include "lirn/store/query_util.hpp"
#include "lirn/store/rank.hpp"
#include "lirn/store/store.hpp"

namespace lirn {
namespace {

// Both statements select the session columns first (positions 0-18, read by
// row_to_meta) and then the hit: seq, sidechain id, role, time, and the snippet (with
// the row id) or the full text. Joining the session here reads each hit with its
// session; a message whose session is gone has no row.
constexpr int kHitColumn = 19;

const std::string& full_text_sql_head() {
  static const std::string sql = "SELECT " + query::kSessionColumns +
                                 ",\n"
                                 "       m.seq, m.sidechain_id, m.role, m.ts,\n"
                                 "       lirn_snippet(messages_fts, 0, ?, ?, '\u2026', 16), messages_fts.rowid\n"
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

// Every match with its bm25 score; joined to the sessions when a filter narrows them.
constexpr std::string_view kScoreHead = "SELECT messages_fts.rowid, lirn_bm25(messages_fts) FROM messages_fts";
constexpr std::string_view kScoreJoin =
    "\nJOIN messages m ON m.id = messages_fts.rowid\nJOIN sessions s ON s.key = m.session_key";

// Each session converted once, however many of its messages are hits.
using SessionCache = std::map<std::string, SessionMeta, std::less<>>;

// A hit's session and message columns; the snippet is the caller's.
SearchHit read_hit(const sql::Statement& stmt, SessionCache& sessions) {
  SearchHit hit;
  const auto key = stmt.text_view(0);
  auto it = sessions.find(key);
  if (it == sessions.end()) it = sessions.emplace(std::string(key), row_to_meta(stmt)).first;
  hit.meta = it->second;
  hit.seq = stmt.strict_int64(kHitColumn);
  hit.sidechain_id = stmt.strict_opt_text(kHitColumn + 1);
  hit.role = stmt.strict_opt_text(kHitColumn + 2).value_or("");
  hit.ts = stmt.strict_opt_int64(kHitColumn + 3);
  return hit;
}

// A seek for one row costs about as much as passing over this many other matches.
constexpr size_t kMatchesPerSeek = 200;

// The rows of `best` with their sessions and snippets, in its order; a row whose
// session is gone is left out. Few rows among many matches are sought one by one; else
// one pass over the matches picks them out.
std::vector<SearchHit> read_best_hits(sql::Connection& conn, const std::string& match,
                                      const store_detail::BestHits& best) {
  // No rows to read: an empty id list would not even be valid JSON for json_each.
  if (best.rowids.empty()) return {};
  SessionCache sessions;
  std::vector<std::optional<SearchHit>> found(best.rowids.size());
  const auto read = [&](sql::Statement& rows, size_t place) {
    SearchHit hit = read_hit(rows, sessions);
    hit.snippet = rows.text(kHitColumn + 4);
    found[place] = std::move(hit);
  };
  if (best.rowids.size() * kMatchesPerSeek < best.scored) {
    auto& rows = conn.cached(full_text_sql_head() + "\n  AND messages_fts.rowid = ?");
    for (size_t i = 0; i < best.rowids.size(); ++i) {
      sql::ResetGuard guard(rows);
      rows.bind_all(std::string_view("\uE000"), std::string_view("\uE001"), match, best.rowids[i]);
      if (rows.step()) read(rows, i);
    }
  } else {
    std::string ids = "[";
    std::unordered_map<int64_t, size_t> place;
    for (const int64_t rowid : best.rowids) {
      if (!place.empty()) ids += ',';
      ids += std::to_string(rowid);
      place.emplace(rowid, place.size());
    }
    ids += ']';
    // The "+" keeps the row ids out of the full-text lookup: it passes over the matches.
    auto& rows = conn.cached(full_text_sql_head() + "\n  AND +messages_fts.rowid IN (SELECT value FROM json_each(?))");
    sql::ResetGuard guard(rows);
    rows.bind_all(std::string_view("\uE000"), std::string_view("\uE001"), match, ids);
    while (rows.step()) read(rows, place.at(rows.int64(kHitColumn + 5)));
  }
  std::vector<SearchHit> out;
  for (auto& hit : found) {
    if (hit) out.push_back(std::move(*hit));
  }
  return out;
}

}  // namespace

size_t search_word_count(std::string_view text) { return query::split_words(text).list.size(); }

std::pair<std::vector<SearchHit>, bool> Store::search_with(const std::string& text, const SearchFilter& filter) {
  const auto words = query::split_words(text);
  if (words.list.empty()) return {{}, false};
  if (words.list.size() > kMaxSearchWords) throw Error(std::string(kTooManyWords));
  const int64_t limit = filter.limit >= 1 ? filter.limit : int64_t{60};
  if (words.full_text) return {full_text_hits(query::fts_match_expression(words.list), filter, limit), false};

  std::string conditions;
  std::vector<sql::Value> params;
  std::vector<std::string> like_patterns;
  for (const auto word : words.list) {
    if (!conditions.empty()) conditions += " AND ";
    conditions += "m.text LIKE ? ESCAPE '\\'";
    like_patterns.push_back(query::like_contains(word));
    params.emplace_back(like_patterns.back());
  }
  const auto suffix = filter_suffix(filter, params);
  const std::string sql = fmt::format("{}{}{}\nORDER BY m.ts DESC LIMIT ?", substring_sql_head(), conditions, suffix);
  params.emplace_back(limit);

  auto hits = with_reader([&](sql::Connection& conn) {
    for (const auto& pattern : like_patterns) query::check_like_pattern(conn, pattern);
    auto& stmt = conn.cached(sql);
    sql::ResetGuard guard(stmt);
    query::bind_values(stmt, 1, params);
    SessionCache sessions;
    std::vector<SearchHit> out;
    while (stmt.step()) {
      out.push_back(read_hit(stmt, sessions));
      out.back().snippet = query::substring_snippet(stmt.strict_text(kHitColumn + 4), words.list.front());
    }
    return out;
  });
  return {std::move(hits), true};
}

// Best match first by bm25. The scores come from one pass over the matches that keeps
// only the best rows (see rank.hpp); then those rows are read with their sessions and
// snippets.
std::vector<SearchHit> Store::full_text_hits(const std::string& match, const SearchFilter& filter, int64_t limit) {
  std::vector<sql::Value> filter_params;
  const auto suffix = filter_suffix(filter, filter_params);
  return with_reader([&](sql::Connection& conn) {
    // Scoring and reading the rows see one snapshot: a write between them could remove
    // a scored row or give its row id to another message.
    sql::Transaction snapshot(conn, sql::Begin::Deferred);
    // A message whose session is gone has no hit; scoring without the join counts it,
    // so when one turns up among the best, the scoring is done again with the join.
    for (bool joined : {!suffix.empty(), true}) {
      store_detail::BestHits best;
      {
        auto& score = conn.cached(
            fmt::format("{}{}\nWHERE messages_fts MATCH ?{}", kScoreHead, joined ? kScoreJoin : "", suffix));
        sql::ResetGuard guard(score);
        score.bind(1, match);
        query::bind_values(score, 2, filter_params);
        best = store_detail::best_hits(score, static_cast<size_t>(limit));
      }
      auto hits = read_best_hits(conn, match, best);
      if (hits.size() == best.rowids.size() || joined) {
        snapshot.commit();
        return hits;
      }
    }
    return std::vector<SearchHit>{};  // not reached: the joined pass returns
  });
}

}  // namespace lirn
