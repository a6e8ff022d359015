#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"

namespace lirn {

// Reads Claude Code's store: one JSON-lines transcript per session in a folder per
// project, subagent transcripts in "<project>/<session id>/subagents/". Read-only; holds
// nothing but its root, so parses of different sessions may run on different threads.
class ClaudeAdapter final : public SingleRootAdapter {
 public:
  // The default root: ".claude/projects" under the agent home.
  ClaudeAdapter();
  // Reads the projects folder `root` as it is (no "projects" child is looked for).
  explicit ClaudeAdapter(std::string root);

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // The messages of one subagent transcript; empty when there is no such file or the
  // id is not a plain file name.
  std::vector<TranscriptMessage> load_sidechain(const SessionFileRef& ref,
                                                const std::string& sidechain_id) const override;
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  // `root`/projects when that is a folder, else `root` itself.
  AdapterPtr with_custom_root(const std::string& root) const override;

 protected:
  // For display, with the session's subagents listed and linked to the calls that ran them.
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;
};

}  // namespace lirn
