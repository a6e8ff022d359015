#pragma once

#include <string>
#include <string_view>

#include "lirn/util/path.hpp"

// Where Codex keeps its files and how its rollout files are named.
namespace lirn::codex {

// CODEX_HOME when it is set, not empty and holds a "sessions" or "archived_sessions"
// folder; else ".codex" under the agent home.
std::string codex_home();

// The session id in a rollout file stem ("rollout-<YYYY-MM-DDThh-mm-ss>-<id>"); any
// other stem is its own id.
std::string rollout_native_id(std::string_view stem);

// Whether `path` is a bare folder of rollouts (not a Codex home): it has no "sessions"
// or "archived_sessions" folder and holds a four-digit year folder or a rollout file.
bool is_rollout_store(const std::string& path);

using fs::same_path;

}  // namespace lirn::codex
