#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/model/agent.hpp"
#include "lirn/store/store.hpp"

namespace lirn {

// One data root of a local adapter, as the roster reports it.
struct AdapterLocation {
  std::string path;        // as the adapter's data_roots gives it
  bool enabled = true;     // false when the user disabled this (agent, path)
  bool removable = false;  // the adapter's supports_individual_root_removal
  AgentId agent;

  friend bool operator==(const AdapterLocation&, const AdapterLocation&) = default;
};

// The adapters a program works with, and the data roots of its local adapters.
struct AdapterRoster {
  std::vector<AdapterPtr> adapters;        // surviving defaults, custom-root adapters, remote ones
  std::vector<AdapterLocation> locations;  // per local adapter and root, also of adapters left out
};

using AgentPath = std::pair<AgentId, std::string>;

// The default adapters, one per agent, in roster order: the order that breaks ties
// wherever the roster is searched. Each reads the agent home as it is now.
std::vector<AdapterPtr> create_adapters();

// The local adapter list: kept defaults (removed agents dropped, removed roots left
// out where the adapter can do without them) in default order, then one adapter per
// custom root, built from the first default of its agent, in the given order.
std::vector<AdapterPtr> create_adapters_with_root_overrides(std::vector<AdapterPtr> defaults,
                                                            const std::vector<AgentPath>& custom_roots,
                                                            const std::vector<AgentId>& removed_defaults,
                                                            const std::vector<AgentPath>& removed_default_roots);

// The roster of `defaults` under the given settings: the local adapters, without the
// disabled roots (an adapter that cannot leave out some, or is left with none, goes),
// and the locations of every local adapter. Paths of disabled locations compare by
// components, so a trailing "/" makes no difference.
AdapterRoster build_roster(std::vector<AdapterPtr> defaults, const LocationOverrides& overrides,
                           const std::vector<AgentPath>& disabled);

// The roster for an open index, from the default adapters and the index's location
// settings, then the remote adapters of every enabled host with a valid name (read from
// its mirror beside the index). Never fails: settings that cannot be read count as empty.
AdapterRoster create_adapter_roster_for(Store& store);

}  // namespace lirn
