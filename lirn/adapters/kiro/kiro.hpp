#pragma once

#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"

namespace lirn {

// Reads Kiro's store: JSON-lines transcripts at any depth below "sessions/cli", each
// with a JSON sidecar of the same name holding its folder, title, times and model.
// Read-only; holds nothing but its root.
class KiroAdapter final : public SingleRootAdapter {
 public:
  // The default root: ".kiro/sessions/cli" under the agent home.
  KiroAdapter();
  // A relative root is anchored at the current folder.
  explicit KiroAdapter(std::string root);

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // `root`/sessions/cli when that is a folder, else `root`/cli when that is, else `root`.
  AdapterPtr with_custom_root(const std::string& root) const override;

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;
};

}  // namespace lirn
