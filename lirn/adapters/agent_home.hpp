#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lirn/adapters/adapter.hpp"

// Where default adapters look for agent stores, and which adapter serves a source path.
namespace lirn {

// LIRN_HOME when set and not empty, else the user's home folder, made absolute against
// the current folder with "." and ".." resolved (absolute_normal_path); else ""
// (adapters then anchor their default stores at the current folder). Read anew on
// every call.
std::string agent_home();

// Why no agent store can be found under the agent home: it does not exist, is not a
// folder, or cannot be listed or searched (by this process's effective ids); the message
// names the folder and where it came from ("LIRN_HOME=…"). None when it is a folder that
// can be listed and searched, or when there is no agent home.
std::optional<std::string> agent_home_problem();

// "~" alone, or a text starting with "~/", with the "~" replaced by the agent home;
// any other text, or any text when there is no agent home, comes back unchanged.
std::string expand_tilde(std::string_view text);

// Whether data root `root` owns source path `path`: the path equals the root, or
// continues it after a "/" (or "#", for a store-backed session path). An empty root
// owns nothing.
bool path_owns(std::string_view root, std::string_view path);

// The position of the adapter serving a source of `agent` at `path`: the only adapter
// of that agent, else the one with the longest owning data root (the earlier on a tie),
// else the first of that agent. None when no adapter of that agent is in the list.
std::optional<size_t> adapter_ix_for(std::span<const AdapterPtr> adapters, AgentId agent, std::string_view path);

// The adapter at adapter_ix_for's position; nullptr when there is none. The pointer
// is owned by the list and valid while the list is.
AgentAdapter* adapter_for(std::span<const AdapterPtr> adapters, AgentId agent, std::string_view path);

}  // namespace lirn
