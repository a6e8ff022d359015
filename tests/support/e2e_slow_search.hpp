#pragma once

// Test helper: index messages whose substring search takes a while (see the store's
// reader tests), for the gateway's read-time limit and its load check.

#include <cstdint>
#include <string>

#include "lirn/util/sqlite.hpp"

namespace e2e {

// Adds `rows` messages to the session `session_key` of the index at `db`: each a long
// run of "x" with the words of slow_search_query() at its end, so that each LIKE of
// that search tries every position.
inline void add_slow_messages(const std::string& db, const std::string& session_key, int rows) {
  auto conn = lirn::sql::Connection::open(db, lirn::sql::OpenMode::ReadWrite);
  std::string words;
  for (int i = 0; i < 31; ++i) words += (i == 0 ? "xa" : " xa") + std::to_string(i);
  auto insert = conn.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)\n"
      "INSERT INTO messages(session_key, seq, role, text)\n"
      "SELECT ?3, 1000 + i, 'user', replace(hex(zeroblob(1500)), '0', 'x') || ' ' || ?1 FROM n");
  insert.bind(1, words).bind(2, int64_t{rows}).bind(3, session_key).run();
}

// The search that is slow over those messages: their 31 words and one they lack.
inline std::string slow_search_query() {
  std::string q;
  for (int i = 0; i < 31; ++i) q += "xa" + std::to_string(i) + " ";
  return q + "zz";
}

}  // namespace e2e
