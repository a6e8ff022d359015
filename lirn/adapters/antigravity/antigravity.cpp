/*
 * Reads one SQLite table of conversation summaries through the StoreAdapter base. query_rows and
 * query_session_rows run the same top-level filter, the second narrowed to one bound id. read_row
 * turns each row into an AgRow, while listed and row_meta turn those rows into listing stamps and
 * session metadata. read_session looks up the row behind a reference and builds one system
 * message: the trimmed preview followed by kAntigravityNote. with_custom_root decides which file
 * under a given root is the store.
 */
#include "lirn/adapters/antigravity/antigravity.hpp"

#include <memory>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/percent.hpp"
#include "lirn/util/text.hpp"

namespace lirn {
namespace {

// Only top-level conversations: a conversation is nested when a parent is named or its
// depth is a number other than 0. A parent or depth that is NULL, or of another type,
// names nothing, so it hides nothing either.
constexpr const char* kSummarySql =
    "SELECT conversation_id, title, preview, step_count, last_modified_time, workspace_uris\n"
    "FROM conversation_summaries\n"
    "WHERE NOT (typeof(parent_conversation_id) = 'text' AND parent_conversation_id != '')\n"
    "  AND NOT (typeof(nesting_depth) IN ('integer', 'real') AND nesting_depth != 0)";

// Throws when the id is not text; the other columns are optional. The id is kept as
// stored: the row is found by its bytes.
AgRow read_row(const sql::Statement& st) {
  AgRow row;
  // The test fixtures show that a row failing here, such as one with a blob id, is passed over and
  // counted as skipped, while the rest of the rows are kept.
  row.id = st.strict_text(0);
  row.title = valid_opt_text(st, 1).value_or("");
  row.preview = valid_opt_text(st, 2).value_or("");
  row.step_count = valid_opt_int64(st, 3).value_or(0);
  // The time text is trimmed and parsed as a SQLite datetime, then passed through plausible_ms. A
  // time that is absent, not text or implausible ends up as 0.
  row.modified_ms = plausible_ms(sqlite_dt_ms(text::trim(valid_opt_text(st, 4).value_or(""))));
  row.workspace_path = first_workspace(opt_text_bytes(st, 5).value_or(""));
  return row;
}

SessionMeta build_meta(const SessionFileRef& ref, const AgRow& row) {
  SessionMeta meta = session_meta_of(AgentId::Antigravity, ref);
  // A title that is empty after cleaning falls back to one made from the preview. The tests show
  // "Untitled" when the preview is empty too.
  if (std::string t = clean_title_candidate(row.title); !t.empty()) {
    meta.title = std::move(t);
  } else {
    meta.title = session_title(row.preview, {});
  }
  set_project(meta, row.workspace_path);
  // The row holds a single time, so it serves as both the created and the updated time.
  set_times(meta, ref, row.modified_ms, row.modified_ms);
  meta.message_count = row.step_count;
  return meta;
}

}  // namespace

std::string first_workspace(std::string_view json_text) {
  const auto value = parse_json_line(json_text);
  // Only the first element is looked at. A non-string first element gives "", even when a later
  // element is a URI.
  if (!value || !value->is_array() || value->empty() || !(*value)[0].is_string()) return "";
  std::string_view uri = (*value)[0].get_ref<const std::string&>();
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  return percent_decode(uri);
}

AntigravityAdapter::AntigravityAdapter()
    : AntigravityAdapter(fs::join(agent_home(), ".gemini/antigravity-cli/conversation_summaries.db")) {}

AntigravityAdapter::AntigravityAdapter(const std::string& db_path, StoreOpenOptions options)
    : StoreAdapter(AgentId::Antigravity, db_path, options, {"conversation_summaries"}) {}

StoreRows<AgRow> AntigravityAdapter::query_rows(sql::Connection& conn, const Store&) const {
  sql::Statement st = conn.prepare(kSummarySql);
  return read_store_rows<AgRow>(st, 0, read_row);
}

StoreRows<AgRow> AntigravityAdapter::query_session_rows(sql::Connection& conn, const Store&,
                                                       const std::string& id) const {
  // The id is bound as parameter 1, not spliced into the text. The top-level filter still applies,
  // so a nested conversation is not found by its id either.
  sql::Statement st = conn.prepare(std::string(kSummarySql) + "\n  AND " + only_session("conversation_id", 1, id));
  bind_only_session(st, 1, id);
  return read_store_rows<AgRow>(st, 0, read_row);
}

std::optional<std::vector<std::string>> AntigravityAdapter::query_session_ids(sql::Connection& conn,
                                                                             const Store&) const {
  // The ids are read with no top-level filter. The second form differs only in skipping any index
  // on the table.
  return ids_read_somehow(conn, {"SELECT conversation_id FROM main.conversation_summaries",
                                 "SELECT conversation_id FROM main.conversation_summaries NOT INDEXED"});
}

std::vector<KeyColumn> AntigravityAdapter::row_keys() const { return {{"conversation_summaries", "conversation_id"}}; }

std::optional<RowStamp> AntigravityAdapter::listed(const AgRow& row) const {
  // The size is the byte length of title plus preview, so c-main's stamp is 16 + 20. The stamp
  // changes when the time or that combined length changes.
  return RowStamp{row.modified_ms, static_cast<int64_t>(row.title.size() + row.preview.size())};
}

SessionMeta AntigravityAdapter::row_meta(const SessionFileRef& ref, const AgRow& row, const Store&) const {
  return build_meta(ref, row);
}

StoreSession AntigravityAdapter::read_session(const SessionFileRef& ref, Images) const {
  constexpr const char* kCannotOpen = "cannot open antigravity summaries store";
  const Listed listed = [&] {
    try {
      // The row is looked up by the id as stored, in the single store this adapter reads.
      return listed_row(*stores().front(), stored_id(ref, *stores().front()), kCannotOpen);
    } catch (const BoundsSpent&) {
      throw;
    } catch (const std::exception& e) {
      // A store that opened but whose row could not be read is named the same way.
      if (error_chain(e).front() == kCannotOpen) throw;
      throw Error(error_chain(e)).wrap(kCannotOpen);
    }
  }();
  const AgRow* row = listed.row;
  if (!row) throw Error("antigravity conversation " + ref.native_id + " not in store");
  std::string text;
  // A preview that is blank after trimming adds nothing, so the message is the note alone.
  if (const std::string_view preview = text::trim(row->preview); !preview.empty()) {
    text.append(preview).append("\n\n");
  }
  text.append(kAntigravityNote);
  TranscriptMessage msg = text_msg(Role::System, text, row->modified_ms);
  msg.seq = 0;
  StoreSession out;
  out.meta = build_meta(ref, *row);
  out.messages.push_back(std::move(msg));
  return out;
}

AdapterPtr AntigravityAdapter::with_custom_root(const std::string& root) const {
  // The three choices are tried in order. Given "~/.gemini", the nested
  // "antigravity-cli/conversation_summaries.db" exists and is taken. Given the home itself,
  // neither a file nor a nested store is found there, so "conversation_summaries.db" directly
  // inside it is used.
  if (fs::is_regular_file(root)) return std::make_unique<AntigravityAdapter>(root, options());
  if (std::string nested = fs::join(root, "antigravity-cli/conversation_summaries.db"); fs::is_regular_file(nested)) {
    return std::make_unique<AntigravityAdapter>(nested, options());
  }
  return std::make_unique<AntigravityAdapter>(fs::join(root, "conversation_summaries.db"), options());
}

}  // namespace lirn
