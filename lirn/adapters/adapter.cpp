/*
 * Default bodies for AgentAdapter's optional operations. An adapter overrides only what its store
 * supports; otherwise these answer "nothing extra": no host, no metadata shortcut, no sidechains,
 * no parent links and no root removal. detect() and watch_paths() both walk data_roots() with
 * links followed.
 */
#include "lirn/adapters/adapter.hpp"

#include "lirn/adapters/parse_utils.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {

std::string AgentAdapter::host() const { return ""; }

bool AgentAdapter::detect() const {
  for (const auto& root : data_roots()) {
    // One existing root, file or folder, is enough; an empty data_roots() gives false.
    if (fs::file_info(root, fs::Follow::Links)) return true;
  }
  return false;
}

std::vector<SessionFileRef> AgentAdapter::list_session_files() const {
  // What the listing reports as unreadable is dropped here, so this caller cannot tell it apart
  // from absent.
  ListingReport ignored;
  return list_session_files(ignored);
}

std::optional<SessionFileRef> AgentAdapter::file_ref(const std::string& path) const {
  return default_file_ref(agent(), path);
}

std::optional<std::map<std::string, SessionMeta>> AgentAdapter::quick_meta(const std::vector<SessionFileRef>&) const {
  return std::nullopt;
}

// Fills only source, model and tokens_used, and each only where the parsed value is empty; every
// other field keeps the parsed value.
SessionMeta AgentAdapter::merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const {
  if (!meta.source) meta.source = quick.source;
  if (!meta.model) meta.model = quick.model;
  if (!meta.tokens_used) meta.tokens_used = quick.tokens_used;
  return meta;
}

std::vector<TranscriptMessage> AgentAdapter::load_sidechain(const SessionFileRef&, const std::string&) const {
  return {};
}

std::vector<std::string> AgentAdapter::session_paths(const SessionMeta& meta) const { return {meta.file_path}; }

void AgentAdapter::begin_scan(const StopCheck&) const {}

void AgentAdapter::end_scan() const {}

bool AgentAdapter::manages_parent_links() const { return false; }

std::vector<std::pair<std::string, std::string>> AgentAdapter::parent_links() const { return {}; }

bool AgentAdapter::is_parent_link_event(const std::string&) const { return false; }

std::vector<std::string> AgentAdapter::watch_paths() const {
  std::vector<std::string> out;
  for (const auto& root : data_roots()) {
    // Only folders are watched; a root that is a plain file or missing is left out.
    if (const auto info = fs::file_info(root, fs::Follow::Links); info && info->is_dir) out.push_back(root);
  }
  return out;
}

bool AgentAdapter::supports_individual_root_removal() const { return false; }

std::optional<AdapterPtr> AgentAdapter::excluding_data_roots(const std::vector<std::string>&) const {
  return std::nullopt;
}

}  // namespace lirn
