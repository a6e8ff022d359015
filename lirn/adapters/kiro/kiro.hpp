#pragma once

#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"

namespace lirn {

// Reads Kiro's store: JSON-lines transcripts at any depth below "sessions/cli", each
// with a JSON sidecar of the same name holding its folder, title, times and model.
// Read-only; holds nothing but its root.
class KiroAdapter final : public AgentAdapter {
 public:
  // The default root: ".kiro/sessions/cli" under the agent home.
  KiroAdapter();
  // A relative root is anchored at the current folder.
  explicit KiroAdapter(std::string root);

  const std::string& root() const { return root_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  std::vector<std::string> data_roots() const override;
  // `root`/sessions/cli when that is a folder, else `root`/cli when that is, else `root`.
  AdapterPtr with_custom_root(const std::string& root) const override;

 private:
  std::string root_;
};

}  // namespace lirn
