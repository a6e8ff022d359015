/*
 * Connects Kiro's session store to the shared adapter machinery. Listing hands the root to the
 * common JSON-lines walker. A parse reads the transcript first, then the sidecar beside it, and
 * merges the two into the session's metadata and messages.
 */
#include "lirn/adapters/kiro/kiro.hpp"

#include <memory>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/kiro/parse.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {

KiroAdapter::KiroAdapter() : KiroAdapter(fs::join(agent_home(), ".kiro/sessions/cli")) {}

KiroAdapter::KiroAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}

AgentId KiroAdapter::agent() const { return AgentId::Kiro; }

std::vector<SessionFileRef> KiroAdapter::list_session_files(ListingReport& report) const {
  // The identity lambda makes each transcript's file stem its native id, so
  // ".../2025/03/4c1e-flaky.jsonl" is listed as "4c1e-flaky".
  return list_jsonl_refs(root(), AgentId::Kiro, [](std::string_view stem) { return std::string(stem); }, report);
}

SessionParse KiroAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  auto parsed = kiro::parse_kiro_jsonl(ref.path, images_for(purpose));
  std::vector<UnreadablePath> unreadable;
  // A sidecar that is missing or broken only adds to `unreadable`. The transcript parse on the
  // line above is what throws when the file itself cannot be opened.
  auto meta = kiro::build_meta(ref, kiro::read_sidecar(ref.path, unreadable), parsed.messages);
  return {.meta = std::move(meta),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.skipped,
          .unreadable = std::move(unreadable)};
}

AdapterPtr KiroAdapter::with_custom_root(const std::string& root) const {
  return std::make_unique<KiroAdapter>(store_folder(root, {"sessions/cli", "cli"}));
}

}  // namespace lirn
