#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"

namespace lirn {

// Reads the store of Pi or Oh My Pi (one adapter per agent; both write the same
// format): one JSON-lines file per session at any depth under "agent/sessions" in the
// agent's dot-folder. Holds nothing but its root and agent, so parses may run on
// different threads.
class PiAdapter final : public SingleRootAdapter {
 public:
  // Pi: ".pi/agent/sessions" under the agent home.
  PiAdapter();
  // Oh My Pi: ".omp/agent/sessions" under the agent home.
  static std::unique_ptr<PiAdapter> omp();
  // Reads the sessions folder `root` for `agent`; a relative root is taken from the
  // current folder, now.
  PiAdapter(AgentId agent, std::string root);

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // `root`/agent/sessions when that is a folder, else `root` itself.
  AdapterPtr with_custom_root(const std::string& root) const override;

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;

 private:
  AgentId agent_;
};

}  // namespace lirn
