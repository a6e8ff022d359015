/*
 * Implements the Codex adapter over a Codex home: rollout files below a sessions folder and an
 * archived folder, plain or ".zst", plus a thread table in a SQLite state file. A scan starts with
 * begin_scan, which resets the store handles and clears the cached table. list_session_files then
 * reads the table once, reports it or its bad rows, and lists both folders. quick_meta reuses that
 * same cached table, and parse reads one rollout file. with_custom_root and excluding_data_roots
 * return new adapters and leave this one unchanged.
 */
#include "lirn/adapters/codex/codex.hpp"

#include <sys/stat.h>

#include <memory>
#include <unordered_set>
#include <utility>

#include "lirn/adapters/codex/layout.hpp"
#include "lirn/adapters/codex/rollout.hpp"
#include "lirn/adapters/codex/threads.hpp"
#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

// Returns an empty string when the path has no final component, so the name checks in
// with_custom_root match nothing.
std::string last_component(const std::string& path) {
  const auto name = final_component(path);
  return name ? std::string(*name) : std::string();
}

// A compressed rollout named by path, checked as default_file_ref checks a plain one.
std::optional<SessionFileRef> compressed_ref(const std::string& path) {
  // Hidden names are rejected, and so is any name whose plain form (without ".zst") does not end
  // in ".jsonl".
  const auto name = final_component(path);
  if (!name || name->starts_with('.') || !codex::plain_name(*name).ends_with(".jsonl")) return std::nullopt;
  struct stat st {};
  // Only a regular, non-empty file counts. A failed stat, a folder or a zero-byte file gives no
  // reference.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  // The id comes from the plain name's stem and is made valid UTF-8, so a raw 0xFF byte becomes
  // U+FFFD while the path keeps its bytes.
  return stat_ref(AgentId::Codex, utf8::to_valid(jsonl_stem(codex::plain_name(*name))), path, st);
}

}  // namespace

// The state file name is fixed. The sessions and archived folders are always the two fixed names
// under the home.
CodexAdapter::CodexAdapter() {
  const std::string home = codex::codex_home();
  sessions_dir_ = fs::join(home, "sessions");
  archived_dir_ = fs::join(home, "archived_sessions");
  state_db_ = fs::join(home, "state_5.sqlite");
}

// Paths are made absolute here, once, so a later change of the working folder does not move them.
CodexAdapter::CodexAdapter(std::string sessions_dir, std::string archived_dir, std::string state_db)
    : sessions_dir_(fs::absolute_path(sessions_dir)),
      archived_dir_(fs::absolute_path(archived_dir)),
      state_db_(fs::absolute_path(state_db)) {}

AgentId CodexAdapter::agent() const { return AgentId::Codex; }

std::shared_ptr<const codex::ThreadTable> CodexAdapter::thread_table() const {
  // The cache is keyed by the database's stamp. The builder always produces a table, and an
  // unreadable database is recorded in the table's error rather than left out.
  const auto table = threads_.get_or_try_build(db_cache_stamp(state_db_), [this] {
    return std::optional(std::make_shared<const codex::ThreadTable>(codex::load_thread_table(stores_, state_db_)));
  });
  // When the cache yields nothing, an empty table stands in, so callers can always dereference the
  // result.
  return table ? *table : std::make_shared<const codex::ThreadTable>();
}

// With both folders excluded the thread table is not even read, so nothing is reported.
std::vector<SessionFileRef> CodexAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  if (!include_sessions_ && !include_archived_) return refs;
  // Read here, so that a table or row that cannot be read is named once per scan.
  if (const auto table = thread_table(); table->error) {
    // A whole-table error is reported once. Per-row problems are reported only when the table
    // itself could be read.
    report.unreadable(state_db_, *table->error);
  } else {
    report_unreadable_rows(state_db_, table->unreadable, report);
  }
  // Active rollouts come first and archived ones after them, which is the order the listing tests
  // expect.
  if (include_sessions_) refs = codex::list_rollouts(sessions_dir_, report);
  if (include_archived_) {
    // One folder may lie inside the other: a file is listed once.
    std::unordered_set<std::string> seen;
    // Paths already listed from the sessions folder are skipped. For example, with root
    // ".codex/sessions" the archived folder lies inside it and its files were already found there.
    for (const auto& ref : refs) seen.insert(ref.path);
    for (auto& ref : codex::list_rollouts(archived_dir_, report)) {
      if (!seen.contains(ref.path)) refs.push_back(std::move(ref));
    }
  }
  return refs;
}

std::optional<SessionFileRef> CodexAdapter::file_ref(const std::string& path) const {
  std::optional<SessionFileRef> ref;
  if (codex::is_compressed(path)) {
    // Codex reads the plain file when both are there.
    if (default_file_ref(AgentId::Codex, codex::other_name(path))) return std::nullopt;
    ref = compressed_ref(path);
  } else {
    ref = default_file_ref(AgentId::Codex, path);
  }
  // Each reference's native id goes through rollout_native_id; the tests show
  // "rollout-…-0195a1b2-main.jsonl" ending up as "0195a1b2-main" and "custom-name" kept as is.
  if (ref) ref->native_id = codex::rollout_native_id(ref->native_id);
  return ref;
}

std::optional<std::map<std::string, SessionMeta>> CodexAdapter::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  const auto table = thread_table();
  // No table, or an unreadable one, gives nullopt, which is different from an empty map of
  // metadata.
  if (!table->present || table->error) return std::nullopt;
  return codex::table_metas(*table, refs);
}

SessionMeta CodexAdapter::merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const {
  return codex::merge_thread_meta(std::move(meta), quick);
}

SessionParse CodexAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  // The image setting depends on the purpose. build_meta receives the archived folder, and the
  // rollout's skipped lines are passed on as unknown lines.
  auto parsed = codex::parse_rollout(ref.path, images_for(purpose), purpose);
  return {.meta = codex::build_meta(ref, parsed, archived_dir_),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.skipped};
}

std::vector<std::string> CodexAdapter::session_paths(const SessionMeta& meta) const {
  std::vector<std::string> paths{meta.file_path};
  // The other name (plain or ".zst") is listed only when it exists as a regular file.
  if (std::string other = codex::other_name(meta.file_path); fs::is_regular_file(other)) {
    paths.push_back(std::move(other));
  }
  return paths;
}

void CodexAdapter::begin_scan(const StopCheck& stop) const {
  // Clearing the cache makes the next thread_table call read the database again, even if its stamp
  // has not changed.
  stores_.begin_scan(stop);
  threads_.clear();
}

void CodexAdapter::end_scan() const { stores_.end_scan(); }

std::vector<std::string> CodexAdapter::data_roots() const {
  std::vector<std::string> roots;
  if (include_sessions_) roots.push_back(sessions_dir_);
  if (include_archived_) roots.push_back(archived_dir_);
  return roots;
}

// A root named "sessions", or any root that holds rollouts directly (unless it is named
// "archived_sessions"), becomes the sessions folder. A root named "archived_sessions" becomes the
// archived folder. Any other root is treated as a home. For example, "store" holding rollouts
// gives sessions "store" and archived "store/archived_sessions". The state file always sits
// directly under the given root.
AdapterPtr CodexAdapter::with_custom_root(const std::string& given) const {
  const std::string root = fs::absolute_path(given);
  const std::string name = last_component(root);
  std::string sessions = fs::join(root, "sessions");
  std::string archived = fs::join(root, "archived_sessions");
  if (name == "sessions" || (name != "archived_sessions" && codex::is_rollout_store(root))) {
    sessions = root;
  } else if (name == "archived_sessions") {
    archived = root;
  }
  return std::make_unique<CodexAdapter>(std::move(sessions), std::move(archived), fs::join(root, "state_5.sqlite"));
}

std::optional<AdapterPtr> CodexAdapter::excluding_data_roots(const std::vector<std::string>& roots) const {
  // The copy starts with fresh store handles and an empty cache, and keeps this adapter's include
  // flags.
  auto copy = std::make_unique<CodexAdapter>(sessions_dir_, archived_dir_, state_db_);
  copy->include_sessions_ = include_sessions_;
  copy->include_archived_ = include_archived_;
  for (const auto& root : roots) {
    // same_path matches despite a trailing slash or a doubled slash, as ExcludingRoots checks. A
    // root that is neither folder changes nothing.
    if (codex::same_path(root, sessions_dir_)) copy->include_sessions_ = false;
    if (codex::same_path(root, archived_dir_)) copy->include_archived_ = false;
  }
  return AdapterPtr(std::move(copy));
}

}  // namespace lirn
