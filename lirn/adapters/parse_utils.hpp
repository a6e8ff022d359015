#pragma once

#include <optional>
#include <string>

#include "lirn/model/records.hpp"

// Parsing helpers shared by every adapter.
namespace lirn {

// The reference of a JSON-lines session file: a regular, non-empty "*.jsonl" file
// whose name does not begin with "."; none otherwise (never a store-backed path).
std::optional<SessionFileRef> default_file_ref(AgentId agent, const std::string& path);

}  // namespace lirn
