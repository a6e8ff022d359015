#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"
#include "lirn/adapters/qoder/parse.hpp"

namespace lirn {

// Reads Qoder CLI's store: one JSON-lines transcript per session, in a folder per
// project under "projects" (or directly in it). Read-only and stateless.
class QoderAdapter final : public SingleRootAdapter {
 public:
  // "$QODER_CONFIG_DIR/projects" when that already holds a session file, else
  // ".qoder/projects" under the agent home; chosen once, here.
  QoderAdapter();
  // A relative root is anchored at the current folder.
  explicit QoderAdapter(std::string root);

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // A session file directly in the root or one folder below it; none elsewhere.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // The transcript, then the folder named after the session beside it when there is one.
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  // Rooted at `root`/projects when that is a folder, else at `root` itself.
  AdapterPtr with_custom_root(const std::string& root) const override;

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;
};

namespace qoder {

// The session files of `root` and of its sub-folders (links not followed), by path bytes.
// What exists but cannot be read is reported in `report`.
std::vector<SessionFileRef> list_refs(const std::string& root, ListingReport& report);
// The session's metadata from its source reference and its parse.
SessionMeta build_meta(const SessionFileRef& ref, const QoderParse& parse);

}  // namespace qoder
}  // namespace lirn
