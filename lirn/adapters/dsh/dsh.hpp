#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"

namespace lirn {

// Reads DeepSeek Harness's event logs: "session.jsonl" or "session.v<N>.jsonl" by format
// generation, either with ".zstd" appended, in a session folder two levels below the
// sessions folder. Subagent sessions are not listed. Keeps no state between calls.
class DshAdapter final : public SingleRootAdapter {
 public:
  // The default store: ".dsh/sessions" under the agent home.
  DshAdapter();
  // A relative root is anchored at the current folder.
  explicit DshAdapter(std::string root);

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  // One log per session folder, the first of its logs that can be used in this order:
  // the newest generation first, then (among regular files only) the newer form, a tie
  // going to the compressed one. A log passed over for an older one (empty, without a
  // session header, with a first line that cannot be read, or not a regular file) is
  // reported with its reason; so is one that cannot be read, or that is no regular file,
  // when nothing replaces it.
  // A folder whose standing log is a subagent's lists nothing.
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // The log the listing of its folder takes, when that is `path`. The native id is the
  // header's id, or the session folder's name when that id is empty; so a session keeps
  // its key when its log moves to a newer generation.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // The folder holding the session's log.
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  // `root`/sessions when that folder exists, else `root`.
  AdapterPtr with_custom_root(const std::string& root) const override;

 protected:
  // Throws lirn::Error when the log cannot be opened or decompressed.
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;
};

}  // namespace lirn
