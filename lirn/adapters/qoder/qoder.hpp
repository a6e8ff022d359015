#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/qoder/parse.hpp"

namespace lirn {

// Reads Qoder CLI's store: one JSON-lines transcript per session, in a folder per
// project under "projects" (or directly in it). Read-only and stateless.
class QoderAdapter final : public AgentAdapter {
 public:
  // "$QODER_CONFIG_DIR/projects" when that already holds a session file, else
  // ".qoder/projects" under the agent home; chosen once, here.
  QoderAdapter();
  // A relative root is anchored at the current folder.
  explicit QoderAdapter(std::string root);

  const std::string& root() const { return root_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // A session file directly in the root or one folder below it; none elsewhere.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  // The transcript, then the folder named after the session beside it when there is one.
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  std::vector<std::string> data_roots() const override;
  // Rooted at `root`/projects when that is a folder, else at `root` itself.
  AdapterPtr with_custom_root(const std::string& root) const override;

 private:
  std::string root_;
};

namespace qoder {

// The session files directly inside `dir`, in directory order; empty when unreadable.
// What exists but cannot be read is reported in `report`.
std::vector<SessionFileRef> direct_jsonl_refs(const std::string& dir, ListingReport& report);
// The session files of `root` and of its sub-folders (links not followed), by path bytes.
// What exists but cannot be read is reported in `report`.
std::vector<SessionFileRef> list_refs(const std::string& root, ListingReport& report);
// The session's metadata from its source reference and its parse.
SessionMeta build_meta(const SessionFileRef& ref, const QoderParse& parse);

}  // namespace qoder
}  // namespace lirn
