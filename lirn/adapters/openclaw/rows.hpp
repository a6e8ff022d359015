#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/sqlite.hpp"

// OpenClaw's store: one summary row per session (its window, its node, and the size of
// its transcript events), read without reading the transcripts.
namespace lirn::openclaw {

// What a store row or a "sessions.json" entry says of a session before its transcript
// is read. Times are epoch ms, 0 when unknown.
struct RowHint {
  std::optional<int64_t> tokens = {};
  std::optional<std::string> title = {};
  std::optional<std::string> model = {};
  std::optional<std::string> channel = {};  // the channel the session ran through
  int64_t created_at = 0;
  int64_t updated_at = 0;

  friend bool operator==(const RowHint&, const RowHint&) = default;
};

struct ClawRow {
  std::string session_id;  // as stored, which need not be UTF-8
  std::optional<std::string> spawned_by;  // the session that spawned this one; "" counts as none
  RowHint hint;
  int64_t event_count = 0;
  int64_t content_bytes = 0;  // summed length of the session's event texts

  friend bool operator==(const ClawRow&, const ClawRow&) = default;
};

// Every session's row, by session id, apart from the rows that could not be read.
using ClawRows = lirn::StoreRows<ClawRow>;

// Every session's row, or with `only` the row of that session, read from its own rows
// alone. A row without a text session id is set aside; another column holding a value
// of another storage class reads as absent. Throws lirn::Error when the statement
// cannot run (a missing table).
ClawRows query_rows(sql::Connection& conn, const std::optional<std::string>& only = std::nullopt);

// An integer time above 1e12 as milliseconds, a positive one up to 1e12 as seconds;
// 0 for anything else or for a time that is not plausible.
int64_t norm_ms(int64_t v);

}  // namespace lirn::openclaw
