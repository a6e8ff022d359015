#include "lirn/adapters/openclaw/rows.hpp"

#include <algorithm>
#include <cstdint>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/pi_session.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::openclaw {
namespace {

using json::string_member;

// Events are summed per session before anything is joined, so several windows or nodes
// of one session can never multiply its counts. A session's window is its most
// recently updated one, and its node the one that names it (a label, else a display
// name); remaining ties go to the smallest values, so the choice never depends on the
// order SQLite happens to read rows in. An event time of another type than an integer
// says nothing, as it does for a window.
constexpr const char* kRowsSql = R"(WITH events AS (
  SELECT session_id, COUNT(seq) AS n, COALESCE(SUM(LENGTH(event_json)), 0) AS bytes,
         COALESCE(MAX(CASE WHEN typeof(created_at) = 'integer' THEN created_at END), 0) AS last
  FROM transcript_events GROUP BY session_id),
windows AS (
  SELECT session_id, spawned_by, created_at, updated_at, transcript_updated_at, started_at, model, channel,
         display_name, session_key,
         ROW_NUMBER() OVER (PARTITION BY session_id
           ORDER BY updated_at DESC NULLS LAST, transcript_updated_at DESC NULLS LAST,
                    created_at DESC NULLS LAST, session_key, display_name, model, channel, spawned_by) AS pick
  FROM session_windows),
nodes AS (
  SELECT session_key, label, display_name, entry_json,
         ROW_NUMBER() OVER (PARTITION BY session_key
           ORDER BY label IS NULL, display_name IS NULL, label, display_name, entry_json) AS pick
  FROM session_nodes)
SELECT w.session_id, w.spawned_by, w.created_at, w.updated_at, w.transcript_updated_at, w.started_at,
       w.model, w.channel, w.display_name, n.label, n.display_name, n.entry_json,
       COALESCE(e.n, 0), COALESCE(e.bytes, 0), COALESCE(e.last, 0)
FROM windows w
LEFT JOIN nodes n ON n.session_key = w.session_key AND n.pick = 1
LEFT JOIN events e ON e.session_id = w.session_id
WHERE w.pick = 1
ORDER BY w.session_id)";

int64_t time_col(const sql::Statement& st, int col) { return norm_ms(valid_opt_int64(st, col).value_or(0)); }

const std::string* entry_string(const std::optional<Json>& entry, const char* key) {
  return entry ? string_member(*entry, key) : nullptr;
}

ClawRow row_from(const sql::Statement& st, const std::string& id) {
  ClawRow row;
  row.session_id = id;
  row.spawned_by = opt_text_bytes(st, 1);
  if (row.spawned_by && row.spawned_by->empty()) row.spawned_by.reset();
  const int64_t created = time_col(st, 2);
  const int64_t updated = time_col(st, 3);
  const int64_t transcript_updated = time_col(st, 4);
  const int64_t started = time_col(st, 5);
  const auto model = valid_opt_text(st, 6);
  row.hint.channel = valid_opt_text(st, 7);
  const auto window_name = valid_opt_text(st, 8);
  const auto label = valid_opt_text(st, 9);
  const auto node_name = valid_opt_text(st, 10);
  const auto entry_text = opt_text_bytes(st, 11);
  row.event_count = st.strict_int64(12);
  row.content_bytes = st.strict_int64(13);
  const int64_t last_event = time_col(st, 14);

  const std::optional<Json> entry = entry_text ? parse_json_line(*entry_text) : std::nullopt;
  std::optional<std::string> title = label ? label : node_name ? node_name : window_name;
  if (!title) {
    if (const std::string* s = entry_string(entry, "label")) {
      title = utf8::to_valid(*s);
    } else if (const std::string* name = entry_string(entry, "displayName")) {
      title = utf8::to_valid(*name);
    }
  }
  if (title && !text::trim(*title).empty()) row.hint.title = std::move(title);
  row.hint.model = model_name(model);
  if (!row.hint.model) {
    if (const std::string* m = entry_string(entry, "model")) row.hint.model = model_name(utf8::to_valid(*m));
  }
  if (const std::string* owner = entry_string(entry, "sessionId"); owner != nullptr && *owner == id) {
    row.hint.tokens = count_member(*entry, "totalTokens");
  }
  row.hint.created_at = started > 0 ? started : created;
  row.hint.updated_at = std::max({transcript_updated, last_event, updated});
  return row;
}

}  // namespace

ClawRows query_rows(sql::Connection& conn) {
  sql::Statement st = conn.prepare(kRowsSql);
  return read_store_rows<ClawRow>(st, 0, [](const sql::Statement& row) { return row_from(row, row.strict_text(0)); });
}

int64_t norm_ms(int64_t v) {
  if (v > 1000000000000) return plausible_ms(v);
  if (v > 0) return plausible_ms(v * 1000);
  return 0;
}

}  // namespace lirn::openclaw
