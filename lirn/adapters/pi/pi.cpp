/*
 * Connects the JSON-lines session adapter, one instance per agent, to the shared discovery and
 * parse helpers. Listing and file_ref both map each file stem through native_id_of. parse runs
 * pi::parse_pi_jsonl and then pi::build_meta. with_custom_root builds a fresh adapter over the
 * folder it finds.
 */
#include "lirn/adapters/pi/pi.hpp"

#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/pi/parse.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {

PiAdapter::PiAdapter() : PiAdapter(AgentId::Pi, fs::join(agent_home(), ".pi/agent/sessions")) {}

std::unique_ptr<PiAdapter> PiAdapter::omp() {
  return std::make_unique<PiAdapter>(AgentId::Omp, fs::join(agent_home(), ".omp/agent/sessions"));
}

PiAdapter::PiAdapter(AgentId agent, std::string root) : SingleRootAdapter(std::move(root)), agent_(agent) {}

AgentId PiAdapter::agent() const { return agent_; }

std::vector<SessionFileRef> PiAdapter::list_session_files(ListingReport& report) const {
  // native_id_of maps each file stem to its id. In the tests, the stem
  // "2025-03-01T10-00-00-000Z_0b1c2d3e-login" gives "0b1c2d3e-login".
  return list_jsonl_refs(root(), agent_, [](std::string_view stem) { return native_id_of(stem); }, report);
}

std::optional<SessionFileRef> PiAdapter::file_ref(const std::string& path) const {
  auto ref = default_file_ref(agent_, path);
  // This applies the same stem mapping as listing, so a ref made here equals the listed one.
  if (ref) ref->native_id = native_id_of(ref->native_id);
  return ref;
}

SessionParse PiAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  auto parsed = pi::parse_pi_jsonl(ref.path, images_for(purpose));
  // The meta is built first because build_meta reads parsed.messages. Braced initializers run in
  // order, so the move below comes after that read.
  return {.meta = pi::build_meta(agent_, ref, parsed),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.unknown_lines};
}

AdapterPtr PiAdapter::with_custom_root(const std::string& root) const {
  return std::make_unique<PiAdapter>(agent_, store_folder(root, {"agent/sessions"}));
}

}  // namespace lirn
