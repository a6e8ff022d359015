#include "lirn/adapters/codex/codex.hpp"

#include <memory>
#include <unordered_set>
#include <utility>

#include "lirn/adapters/codex/layout.hpp"
#include "lirn/adapters/codex/rollout.hpp"
#include "lirn/adapters/codex/threads.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

std::string last_component(const std::string& path) {
  const auto name = final_component(path);
  return name ? std::string(*name) : std::string();
}

}  // namespace

CodexAdapter::CodexAdapter() {
  const std::string home = codex::codex_home();
  sessions_dir_ = fs::join(home, "sessions");
  archived_dir_ = fs::join(home, "archived_sessions");
  state_db_ = fs::join(home, "state_5.sqlite");
}

CodexAdapter::CodexAdapter(std::string sessions_dir, std::string archived_dir, std::string state_db)
    : sessions_dir_(std::move(sessions_dir)), archived_dir_(std::move(archived_dir)), state_db_(std::move(state_db)) {}

AgentId CodexAdapter::agent() const { return AgentId::Codex; }

std::vector<SessionFileRef> CodexAdapter::list_session_files(ListingReport& /*report*/) const {
  std::vector<SessionFileRef> refs;
  if (include_sessions_) refs = list_jsonl_refs(sessions_dir_, AgentId::Codex, codex::rollout_native_id);
  if (include_archived_) {
    // One folder may lie inside the other: a file is listed once.
    std::unordered_set<std::string> seen;
    for (const auto& ref : refs) seen.insert(ref.path);
    for (auto& ref : list_jsonl_refs(archived_dir_, AgentId::Codex, codex::rollout_native_id)) {
      if (!seen.contains(ref.path)) refs.push_back(std::move(ref));
    }
  }
  return refs;
}

std::optional<SessionFileRef> CodexAdapter::file_ref(const std::string& path) const {
  auto ref = default_file_ref(AgentId::Codex, path);
  if (ref) ref->native_id = codex::rollout_native_id(ref->native_id);
  return ref;
}

std::optional<std::map<std::string, SessionMeta>> CodexAdapter::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  return codex::thread_metas(state_db_, refs);
}

SessionMeta CodexAdapter::merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const {
  return codex::merge_thread_meta(std::move(meta), quick);
}

ParsedSession CodexAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = codex::parse_rollout(ref.path, Images::Off);
  ParsedSession out;
  out.meta = codex::build_meta(ref, parse, archived_dir_);
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.skipped;
  return out;
}

ParsedTranscript CodexAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = codex::parse_rollout(ref.path, Images::On);
  ParsedTranscript out;
  out.meta = codex::build_meta(ref, parse, archived_dir_);
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.skipped;
  return out;
}

std::vector<std::string> CodexAdapter::data_roots() const {
  std::vector<std::string> roots;
  if (include_sessions_) roots.push_back(sessions_dir_);
  if (include_archived_) roots.push_back(archived_dir_);
  return roots;
}

AdapterPtr CodexAdapter::with_custom_root(const std::string& root) const {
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
  auto copy = std::make_unique<CodexAdapter>(*this);
  for (const auto& root : roots) {
    if (codex::same_path(root, sessions_dir_)) copy->include_sessions_ = false;
    if (codex::same_path(root, archived_dir_)) copy->include_archived_ = false;
  }
  return AdapterPtr(std::move(copy));
}

}  // namespace lirn
