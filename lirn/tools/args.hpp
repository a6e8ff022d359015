#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/model/agent.hpp"
#include "lirn/tools/bounds.hpp"
#include "lirn/util/json.hpp"

namespace lirn {
class Store;
}

// Readers of the tool arguments object. A missing key and JSON null are alike
// absent; a value that is not an object has no keys. Every refusal throws
// ToolError::InvalidParams with a message naming the argument.
namespace lirn::tools {

// Integers as JSON integers, whole floats or decimal strings, clamped into
// [min, max]; an absent argument gives `default_value` unclamped.
int64_t int_arg(const Json& args, std::string_view key, int64_t default_value, int64_t min, int64_t max);
// The same with a parameter's own key, default and range.
int64_t int_arg(const Json& args, const IntParam& param);

// A JSON boolean or the exact strings "true"/"false"; absent gives false.
bool bool_arg(const Json& args, std::string_view key);

// The "since" window start; none when absent or blank.
std::optional<int64_t> since_arg(const Json& args, int64_t now_ms);

// The "agents" list (array of strings, or one comma-separated string), by id,
// display name or alias, first mention first; empty means every agent.
std::vector<AgentId> agents_arg(const Json& args);
// One agent entry: exact id, else normalised id or display name, else an alias.
std::optional<AgentId> parse_agent(std::string_view entry);

// How a project argument restricts a tool.
struct ProjectScope {
  enum class Kind { All, Paths, NoMatch };
  Kind kind = Kind::All;
  std::vector<std::string> paths;  // Paths: sorted, unique, as stored in the index
  std::string text;                // NoMatch: the ready answer text
};
// The "project" scope; a store failure throws ToolError::Internal.
ProjectScope project_arg(Store& store, const Json& args);

// A key argument: a session key, or "lirn://session/<key>#<seq>" (the prefix optional).
struct SessionRef {
  std::string key;
  std::optional<int64_t> seq;
};
SessionRef parse_session_ref(std::string_view text);

}  // namespace lirn::tools
