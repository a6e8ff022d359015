#include "lirn/adapters/kiro/kiro.hpp"

#include <memory>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/kiro/parse.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"

namespace lirn {
namespace {

}  // namespace

KiroAdapter::KiroAdapter() : root_(fs::join(agent_home(), ".kiro/sessions/cli")) {}

KiroAdapter::KiroAdapter(std::string root) : root_(fs::absolute_path(root)) {}

AgentId KiroAdapter::agent() const { return AgentId::Kiro; }

std::vector<SessionFileRef> KiroAdapter::list_session_files(ListingReport& report) const {
  return list_jsonl_refs(root_, AgentId::Kiro, [](std::string_view stem) { return std::string(stem); }, report);
}

ParsedSession KiroAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = kiro::parse_kiro_jsonl(ref.path, Images::Off);
  ParsedSession out;
  out.meta = kiro::build_meta(ref, kiro::read_sidecar(ref.path), parse.messages);
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.skipped;
  return out;
}

ParsedTranscript KiroAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = kiro::parse_kiro_jsonl(ref.path, Images::On);
  ParsedTranscript out;
  out.meta = kiro::build_meta(ref, kiro::read_sidecar(ref.path), parse.messages);
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.skipped;
  return out;
}

std::vector<std::string> KiroAdapter::data_roots() const { return {root_}; }

AdapterPtr KiroAdapter::with_custom_root(const std::string& given) const {
  const std::string root = fs::absolute_path(given);
  if (const std::string nested = fs::join(root, "sessions/cli"); fs::is_directory(nested)) {
    return std::make_unique<KiroAdapter>(nested);
  }
  if (const std::string cli = fs::join(root, "cli"); fs::is_directory(cli)) return std::make_unique<KiroAdapter>(cli);
  return std::make_unique<KiroAdapter>(root);
}

}  // namespace lirn
