#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"
#include "lirn/adapters/dsh/log_name.hpp"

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
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // Only a non-empty log of the newest generation in its folder whose first line is the
  // header of a session that is not a subagent's, and that is not older than the other
  // form of its generation (a tie goes to the compressed one). The native id is the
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

 private:
  // file_ref of a log of the newest generation named `log`, reporting a log that exists
  // but cannot be examined or read.
  std::optional<SessionFileRef> log_ref(const std::string& path, dsh::LogName log, ListingReport& report) const;
};

}  // namespace lirn
