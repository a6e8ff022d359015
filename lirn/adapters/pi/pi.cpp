#include "lirn/adapters/pi/pi.hpp"

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/pi/parse.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"

namespace lirn {

PiAdapter::PiAdapter() : PiAdapter(AgentId::Pi, fs::join(agent_home(), ".pi/agent/sessions")) {}

std::unique_ptr<PiAdapter> PiAdapter::omp() {
  return std::make_unique<PiAdapter>(AgentId::Omp, fs::join(agent_home(), ".omp/agent/sessions"));
}

// Made absolute once: a relative root would store paths that break from another folder.
PiAdapter::PiAdapter(AgentId agent, std::string root) : agent_(agent), root_(fs::absolute_path(root)) {}

AgentId PiAdapter::agent() const { return agent_; }

std::vector<SessionFileRef> PiAdapter::list_session_files(ListingReport& report) const {
  return list_jsonl_refs(root_, agent_, [](std::string_view stem) { return native_id_of(stem); }, report);
}

std::optional<SessionFileRef> PiAdapter::file_ref(const std::string& path) const {
  auto ref = default_file_ref(agent_, path);
  if (ref) ref->native_id = native_id_of(ref->native_id);
  return ref;
}

ParsedSession PiAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = pi::parse_pi_jsonl(ref.path, Images::Off);
  ParsedSession out;
  out.meta = pi::build_meta(agent_, ref, parse);
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.unknown_lines;
  return out;
}

ParsedTranscript PiAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = pi::parse_pi_jsonl(ref.path, Images::On);
  ParsedTranscript out;
  out.meta = pi::build_meta(agent_, ref, parse);
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.unknown_lines;
  return out;
}

std::vector<std::string> PiAdapter::data_roots() const { return {root_}; }

AdapterPtr PiAdapter::with_custom_root(const std::string& root) const {
  const std::string sessions = fs::join(root, "agent/sessions");
  if (const auto st = fs::file_info(sessions); st && st->is_dir) return std::make_unique<PiAdapter>(agent_, sessions);
  return std::make_unique<PiAdapter>(agent_, root);
}

}  // namespace lirn
