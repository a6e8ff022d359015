#include "lirn/adapters/roster.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "lirn/adapters/antigravity/antigravity.hpp"
#include "lirn/adapters/claude/claude.hpp"
#include "lirn/adapters/codex/codex.hpp"
#include "lirn/adapters/copilot/copilot.hpp"
#include "lirn/adapters/cursor/cursor.hpp"
#include "lirn/adapters/dsh/dsh.hpp"
#include "lirn/adapters/gemini/gemini.hpp"
#include "lirn/adapters/grok/grok.hpp"
#include "lirn/adapters/hermes/hermes.hpp"
#include "lirn/adapters/kimi/kimi.hpp"
#include "lirn/adapters/kiro/kiro.hpp"
#include "lirn/adapters/opencode/opencode.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/pi/pi.hpp"
#include "lirn/adapters/qoder/qoder.hpp"
#include "lirn/adapters/remote.hpp"
#include "lirn/util/path.hpp"

namespace lirn {

namespace {

using AdapterFactory = AdapterPtr (*)();

template <class T>
AdapterPtr make() {
  return std::make_unique<T>();
}

// The default adapters in roster order, the order that breaks ties wherever the roster
// is searched.
constexpr std::array kDefaultAdapters = {
    &make<ClaudeAdapter>,
    &make<CodexAdapter>,
    &make<QoderAdapter>,
    &make<CopilotAdapter>,
    &make<CursorAdapter>,
    &make<OpencodeAdapter>,
    &make<KiroAdapter>,
    &make<GeminiAdapter>,
    &make<PiAdapter>,
    +[]() -> AdapterPtr { return PiAdapter::omp(); },
    &make<GrokAdapter>,
    &make<KimiAdapter>,
    &make<AntigravityAdapter>,
    &make<DshAdapter>,
    &make<HermesAdapter>,
    &make<OpenclawAdapter>,
};

// What becomes of an adapter that cannot leave out the roots it is asked to.
enum class WhenUnable { Keep, Drop };

// An adapter without `roots`; none when it would read nothing, or when it cannot leave
// them out and `unable` says to drop it (else the adapter itself, unchanged).
std::optional<AdapterPtr> without_roots(AdapterPtr adapter, const std::vector<std::string>& roots,
                                        WhenUnable unable) {
  auto reduced = adapter->excluding_data_roots(roots);
  if (!reduced) return unable == WhenUnable::Keep ? std::optional<AdapterPtr>(std::move(adapter)) : std::nullopt;
  if (!*reduced || (*reduced)->data_roots().empty()) return std::nullopt;
  return std::move(*reduced);
}

}  // namespace

std::vector<AdapterPtr> create_adapters() {
  std::vector<AdapterPtr> adapters;
  adapters.reserve(kDefaultAdapters.size());
  for (const auto factory : kDefaultAdapters) adapters.push_back(factory());
  return adapters;
}

std::vector<AdapterPtr> create_adapters_with_root_overrides(std::vector<AdapterPtr> defaults,
                                                            const std::vector<AgentPath>& custom_roots,
                                                            const std::vector<AgentId>& removed_defaults,
                                                            const std::vector<AgentPath>& removed_default_roots) {
  std::vector<AdapterPtr> custom;
  for (const auto& [agent, root] : custom_roots) {
    const auto it = std::find_if(defaults.begin(), defaults.end(),
                                 [agent = agent](const AdapterPtr& a) { return a->agent() == agent; });
    if (it != defaults.end()) custom.push_back((*it)->with_custom_root(root));
  }

  std::vector<AdapterPtr> kept;
  for (auto& adapter : defaults) {
    const AgentId agent = adapter->agent();
    if (std::find(removed_defaults.begin(), removed_defaults.end(), agent) != removed_defaults.end()) continue;
    std::vector<std::string> removed;
    for (const auto& [root_agent, root] : removed_default_roots) {
      if (root_agent == agent) removed.push_back(root);
    }
    if (removed.empty()) {
      kept.push_back(std::move(adapter));
    } else if (auto reduced = without_roots(std::move(adapter), removed, WhenUnable::Keep)) {
      kept.push_back(std::move(*reduced));
    }
  }
  for (auto& adapter : custom) kept.push_back(std::move(adapter));
  return kept;
}

AdapterRoster build_roster(std::vector<AdapterPtr> defaults, const LocationOverrides& overrides,
                           const std::vector<AgentPath>& disabled) {
  std::set<std::pair<AgentId, std::string>> disabled_set;
  for (const auto& [agent, path] : disabled) disabled_set.emplace(agent, fs::path_key(path));

  AdapterRoster roster;
  auto local = create_adapters_with_root_overrides(std::move(defaults), overrides.custom_roots,
                                                   overrides.removed_defaults, overrides.removed_default_roots);
  for (auto& adapter : local) {
    const AgentId agent = adapter->agent();
    const bool removable = adapter->supports_individual_root_removal();
    const auto roots = adapter->data_roots();
    std::vector<std::string> off;
    for (const auto& root : roots) {
      const bool enabled = !disabled_set.contains({agent, fs::path_key(root)});
      roster.locations.push_back({root, enabled, removable, agent});
      if (!enabled) off.push_back(root);
    }
    if (off.empty()) {
      roster.adapters.push_back(std::move(adapter));
    } else if (off.size() < roots.size()) {
      if (auto reduced = without_roots(std::move(adapter), off, WhenUnable::Drop)) roster.adapters.push_back(std::move(*reduced));
    }
  }
  return roster;
}

AdapterRoster create_adapter_roster_for(Store& store) {
  const LocationOverrides overrides = store.location_overrides();
  std::vector<AgentPath> disabled;
  try {
    for (auto& [agent_text, path] : store.list_disabled_locations()) {
      if (const auto agent = AgentId::from_str(agent_text)) disabled.emplace_back(*agent, std::move(path));
    }
  } catch (const std::exception&) {
    disabled.clear();  // unreadable settings count as none
  }
  AdapterRoster roster = build_roster(create_adapters(), overrides, disabled);

  // Then each enabled host's adapters, read from its mirror. A stored name is checked
  // again: a row written by another program may name anything, and the name becomes a
  // path here. Whether the folder is the host's mirror is checked at every read, not
  // here: what is there now may change before the roster is next built.
  const auto defaults = create_adapters();
  const auto index_id = store.index_id();
  for (const auto& host : store.enabled_remote_host_names()) {
    const auto mirror = remote_mirror_folder(store.path(), host);
    if (!mirror) continue;
    for (auto& adapter : create_remote_adapters(defaults, *mirror, MirrorOwner{index_id, store.path(), host})) {
      roster.adapters.push_back(std::move(adapter));
    }
  }
  return roster;
}

}  // namespace lirn
