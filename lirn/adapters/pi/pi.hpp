#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"

namespace lirn {

// Reads the store of Pi or Oh My Pi (one adapter per agent; both write the same
// format): one JSON-lines file per session at any depth under "agent/sessions" in the
// agent's dot-folder. Holds nothing but its root and agent, so parses may run on
// different threads.
class PiAdapter final : public AgentAdapter {
 public:
  // Pi: ".pi/agent/sessions" under the agent home.
  PiAdapter();
  // Oh My Pi: ".omp/agent/sessions" under the agent home.
  static std::unique_ptr<PiAdapter> omp();
  // Reads the sessions folder `root` for `agent`; a relative root is taken from the
  // current folder, now.
  PiAdapter(AgentId agent, std::string root);

  const std::string& root() const { return root_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  std::vector<std::string> data_roots() const override;
  // `root`/agent/sessions when that is a folder, else `root` itself.
  AdapterPtr with_custom_root(const std::string& root) const override;

 private:
  AgentId agent_;
  std::string root_;
};

}  // namespace lirn
