#include "lirn/adapters/openclaw/rows.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/pi_session.hpp"
#include "lirn/adapters/store_listing.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::openclaw {
namespace {

using json::string_member;

// Each table is read in one pass of its own, the passes meeting by session id (and a
// window's node by its session key) here. A session's window is its most recently
// updated one, and its node the one that names it (a label, else a display name);
// remaining ties go to the smallest values, so the choice never depends on the order
// SQLite happens to read rows in. Ids and keys are told apart byte for byte.
// Each statement's {} narrows it to one session's own rows, or is empty.
constexpr const char* kWindowsSql = R"(SELECT session_id, spawned_by, created_at, updated_at, transcript_updated_at,
       started_at, model, channel, display_name, session_key
FROM (SELECT session_id, spawned_by, created_at, updated_at, transcript_updated_at, started_at, model, channel,
             display_name, session_key,
             ROW_NUMBER() OVER (PARTITION BY session_id COLLATE BINARY
               ORDER BY updated_at DESC NULLS LAST, transcript_updated_at DESC NULLS LAST,
                        created_at DESC NULLS LAST, session_key, display_name, model, channel, spawned_by) AS pick
      FROM session_windows{})
WHERE pick = 1
ORDER BY session_id)";
constexpr const char* kNodesSql = R"(SELECT session_key, label, display_name, entry_json
FROM (SELECT session_key, label, display_name, entry_json,
        ROW_NUMBER() OVER (PARTITION BY session_key COLLATE BINARY
          ORDER BY label IS NULL, display_name IS NULL, label, display_name, entry_json) AS pick
      FROM session_nodes{})
WHERE pick = 1)";
// An event time of another type than an integer says nothing, as it does for a window.
constexpr const char* kEventsSql = R"(SELECT session_id, seq IS NOT NULL, LENGTH(event_json),
       CASE WHEN typeof(created_at) = 'integer' THEN created_at END
FROM transcript_events{})";

// What a session's events say of it.
struct EventFigures {
  int64_t count = 0;  // events with a seq
  int64_t bytes = 0;  // summed LENGTH of their texts
  Extent<int64_t> times;  // of the events with an integer time
};

// The node a window names by its session key.
struct Node {
  std::optional<std::string> label;
  std::optional<std::string> display_name;
  std::optional<std::string> entry_text;
};

int64_t time_col(const sql::Statement& st, int col) { return norm_ms(valid_opt_int64(st, col).value_or(0)); }

const std::string* entry_string(const std::optional<Json>& entry, const char* key) {
  return entry ? string_member(*entry, key) : nullptr;
}

ClawRow row_from(const sql::Statement& st, const BySession<Node>& nodes, const BySession<EventFigures>& events) {
  ClawRow row;
  row.session_id = st.strict_text(0);
  const std::string& id = row.session_id;
  row.spawned_by = opt_text_bytes(st, 1);
  if (row.spawned_by && row.spawned_by->empty()) row.spawned_by.reset();
  const int64_t created = time_col(st, 2);
  const int64_t updated = time_col(st, 3);
  const int64_t transcript_updated = time_col(st, 4);
  const int64_t started = time_col(st, 5);
  const auto model = valid_opt_text(st, 6);
  row.hint.channel = valid_opt_text(st, 7);
  const auto window_name = valid_opt_text(st, 8);
  const Node none;
  const Node* found = nodes.find(st, 9);
  const Node& node = found ? *found : none;
  int64_t last_event = 0;
  if (const EventFigures* e = events.find(st, 0)) {
    row.event_count = e->count;
    row.content_bytes = e->bytes;
    last_event = norm_ms(e->times.last.value_or(0));
  }

  const std::optional<Json> entry = node.entry_text ? parse_json_line(*node.entry_text) : std::nullopt;
  std::optional<std::string> title = node.label ? node.label : node.display_name ? node.display_name : window_name;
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

ClawRows query_rows(sql::Connection& conn, const std::optional<std::string>& only) {
  // A window's nodes are those its key names as the store compares keys; the join below
  // keeps the one with the key's own bytes.
  const std::string one_session = only ? " WHERE " + only_session("session_id", 1, *only) : "";
  const std::string one_sessions_nodes =
      " WHERE session_key IN (SELECT session_key FROM session_windows" + one_session + ")";
  const auto narrowed = [&](const char* sql, const std::string& to_one) {
    sql::Statement st = conn.prepare(fmt::format(fmt::runtime(sql), only ? to_one : ""));
    if (only) bind_only_session(st, 1, *only);
    return st;
  };
  sql::Statement windows = narrowed(kWindowsSql, one_session);
  sql::Statement node_rows = narrowed(kNodesSql, one_sessions_nodes);
  sql::Statement event_rows = narrowed(kEventsSql, one_session);
  BySession<Node> nodes;
  while (node_rows.step()) {
    if (Node* node = nodes.at(node_rows, 0)) {
      *node = Node{valid_opt_text(node_rows, 1), valid_opt_text(node_rows, 2), opt_text_bytes(node_rows, 3)};
    }
  }
  BySession<EventFigures> events;
  while (event_rows.step()) {
    EventFigures* e = events.at(event_rows, 0);
    if (!e) continue;
    e->count += event_rows.int64(1);
    if (!event_rows.is_null(2)) e->bytes += event_rows.int64(2);
    if (const auto t = valid_opt_int64(event_rows, 3)) e->times.take(*t);
  }
  return read_store_rows<ClawRow>(windows, 0, [&](const sql::Statement& row) { return row_from(row, nodes, events); });
}

int64_t norm_ms(int64_t v) {
  if (v > 1000000000000) return plausible_ms(v);
  if (v > 0) return plausible_ms(v * 1000);
  return 0;
}

}  // namespace lirn::openclaw
