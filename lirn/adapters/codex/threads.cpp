/*
 * Reads the threads table of a Codex SQLite store and turns its rows into SessionMeta for rollout
 * files. load_thread_table leases a connection, reads every row, and indexes the rows by the file
 * key of their rollout path. table_metas looks up each file reference by the same key.
 * thread_metas does both with its own store handles and gives none when the table is absent or
 * failed to read. merge_thread_meta then lays a table meta over a meta parsed from the rollout
 * itself.
 */
#include "lirn/adapters/codex/threads.hpp"

#include <exception>

#include "lirn/adapters/codex/layout.hpp"
#include "lirn/adapters/codex/rollout.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::codex {
namespace {

// The column order must match the indexes read_row uses, 0 through 11.
constexpr const char* kThreadsSql =
    "SELECT id, rollout_path, cwd, title, name, tokens_used, archived, git_branch, model, source, "
    "created_at_ms, updated_at_ms FROM threads";

// The name a row or a source is looked up by: Codex reads "<x>.jsonl.zst" as "<x>.jsonl",
// and the table's texts were made valid UTF-8 as a source path's bytes are not.
std::string file_key(std::string_view path) { return utf8::to_valid(plain_name(last_path_component(path))); }

// A non-blank name wins. Otherwise the title is used unless it is injected content or cleans to
// empty. "Untitled" is the fallback, which merge_thread_meta treats as having no title.
std::string thread_title(const ThreadRow& row) {
  if (row.name && !text::trim(*row.name).empty()) return *row.name;
  if (!is_injected_user_content(row.title)) {
    if (std::string candidate = clean_title_candidate(row.title); !candidate.empty()) return candidate;
  }
  return "Untitled";
}

// Throws when a required column is NULL or of another type; the others are optional.
ThreadRow read_row(const sql::Statement& st) {
  ThreadRow row;
  // Columns 0–3 and 6 use non-optional readers, so they are the required ones; the rest may be
  // NULL.
  row.id = valid_text(st, 0);
  row.rollout_path = valid_text(st, 1);
  row.cwd = valid_text(st, 2);
  row.title = valid_text(st, 3);
  row.name = valid_opt_text(st, 4);
  row.tokens_used = valid_opt_int64(st, 5);
  row.archived = st.strict_int64(6);
  row.git_branch = valid_opt_text(st, 7);
  row.model = valid_opt_text(st, 8);
  row.source = valid_opt_text(st, 9);
  row.created_at_ms = valid_opt_int64(st, 10);
  row.updated_at_ms = valid_opt_int64(st, 11);
  return row;
}

}  // namespace

StoreRows<ThreadRow> read_threads(sql::Connection& conn) {
  sql::Statement st = conn.prepare(kThreadsSql);
  // The result keeps readable rows and unreadable entries apart, and load_thread_table stores them
  // separately.
  return read_store_rows<ThreadRow>(st, 0, read_row);
}

std::string_view last_path_component(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

SessionMeta thread_meta(const ThreadRow& row, const SessionFileRef& ref) {
  SessionMeta meta;
  // An empty row id falls back to the file reference's id, and the key is built from whichever is
  // used.
  meta.native_id = row.id.empty() ? ref.native_id : row.id;
  meta.key = session_key(AgentId::Codex, "", meta.native_id);
  meta.agent = AgentId::Codex;
  meta.title = thread_title(row);
  meta.project_path = row.cwd;
  meta.project_name = project_name_of(row.cwd);
  meta.git_branch = row.git_branch;
  meta.model = model_name(row.model);
  meta.source = row.source;
  // A negative token count leaves tokens_used unset.
  if (row.tokens_used && *row.tokens_used >= 0) meta.tokens_used = row.tokens_used;
  // Missing times are passed as 0 through plausible_ms before set_times combines them with the
  // file reference.
  set_times(meta, ref, plausible_ms(row.created_at_ms.value_or(0)), plausible_ms(row.updated_at_ms.value_or(0)));
  // A row counts as archived only when the column holds exactly 1.
  meta.archived = row.archived == 1;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

ThreadTable load_thread_table(StoreHandles& stores, const std::string& db_path) {
  ThreadTable table;
  try {
    const auto lease = stores.lease(db_path);
    // Without a lease the table stays not present, which thread_metas reports as none.
    if (!lease) return table;
    table.present = true;
    auto read = read_threads(lease->conn());
    table.rows = std::move(read.rows);
    table.unreadable = std::move(read.unreadable);
  } catch (const std::exception& e) {
    table.present = true;
    table.error = full_text(e);
    table.rows.clear();
    table.unreadable.clear();
    return table;
  }
  table.by_file.reserve(table.rows.size());
  // Rows with the same file key overwrite one another, so the later row wins.
  for (size_t i = 0; i < table.rows.size(); ++i) table.by_file[file_key(table.rows[i].rollout_path)] = i;
  return table;
}

std::map<std::string, SessionMeta> table_metas(const ThreadTable& table, const std::vector<SessionFileRef>& refs) {
  std::map<std::string, SessionMeta> out;
  for (const auto& ref : refs) {
    const auto it = table.by_file.find(file_key(ref.path));
    // References with no matching row are left out of the result.
    if (it != table.by_file.end()) out.insert_or_assign(ref.path, thread_meta(table.rows[it->second], ref));
  }
  return out;
}

std::optional<std::map<std::string, SessionMeta>> thread_metas(const std::string& db_path,
                                                               const std::vector<SessionFileRef>& refs) {
  // The handles last only for this call, so the store is opened and closed once per call.
  StoreHandles once("codex", {}, {"threads"});
  const ThreadTable table = load_thread_table(once, db_path);
  if (!table.present || table.error) return std::nullopt;
  return table_metas(table, refs);
}

SessionMeta merge_thread_meta(SessionMeta parsed, const SessionMeta& quick) {
  // The table's title wins unless it is empty or "Untitled". Key and id always come from the
  // table. Source, model and tokens come from the table only when the parse lacked them.
  if (!quick.title.empty() && quick.title != "Untitled") parsed.title = quick.title;
  parsed.key = quick.key;
  parsed.native_id = quick.native_id;
  if (!parsed.source) parsed.source = quick.source;
  if (!parsed.model) parsed.model = quick.model;
  if (!parsed.tokens_used) parsed.tokens_used = quick.tokens_used;
  return parsed;
}

}  // namespace lirn::codex
