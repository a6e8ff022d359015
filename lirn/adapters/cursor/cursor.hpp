#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"

namespace lirn {

// Reads Cursor's agent transcripts: "<root>/<project slug>/agent-transcripts/
// <conversation>/<session id>.jsonl", subagent transcripts in a "subagents" folder
// beside it. Read-only; holds nothing but its root.
class CursorAdapter final : public SingleRootAdapter {
 public:
  // The default root: ".cursor/projects" under the agent home.
  CursorAdapter();
  // Reads the projects folder `root` as it is; a relative one is anchored at the
  // current folder.
  explicit CursorAdapter(std::string root);

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // A session file below an "agent-transcripts" folder and not in a "subagents" one.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // The messages of one subagent transcript; empty when there is no such file or the
  // id is not a plain file name.
  std::vector<TranscriptMessage> load_sidechain(const SessionFileRef& ref,
                                                const std::string& sidechain_id) const override;
  // The conversation folder holding the session file.
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  // `root`/projects when that is a folder, else `root` itself.
  AdapterPtr with_custom_root(const std::string& root) const override;

 protected:
  // For display, with the subagents of the session's "subagents" folder listed.
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;
};

}  // namespace lirn
