#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"

namespace lirn {

// Reads Codex's store: one JSON-lines rollout per session below "sessions" (archived
// ones below "archived_sessions") and the thread table of "state_5.sqlite", which
// gives titles and metadata without parsing. Holds no cache: parses of different
// sessions may run on different threads.
class CodexAdapter final : public AgentAdapter {
 public:
  // The Codex home of CODEX_HOME when it holds a sessions folder, else ".codex" under
  // the agent home.
  CodexAdapter();
  // The folders of a Codex home (or of a chosen root), both read.
  CodexAdapter(std::string sessions_dir, std::string archived_dir, std::string state_db);

  const std::string& sessions_dir() const { return sessions_dir_; }
  const std::string& archived_dir() const { return archived_dir_; }
  const std::string& state_db() const { return state_db_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // Thread-table metadata for the references it knows; none when the table cannot be read.
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  SessionMeta merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  std::vector<std::string> data_roots() const override;
  // A Codex home, its "sessions" or "archived_sessions" folder, or a bare folder of rollouts.
  AdapterPtr with_custom_root(const std::string& root) const override;
  // Always an adapter; a folder among `roots` is no longer read.
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override;

 private:
  std::string sessions_dir_;
  std::string archived_dir_;
  std::string state_db_;
  bool include_sessions_ = true;
  bool include_archived_ = true;
};

}  // namespace lirn
