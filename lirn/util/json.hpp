#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace lirn {

using Json = nlohmann::json;

// Compact JSON with sorted keys and raw UTF-8; invalid UTF-8 is replaced by U+FFFD
// instead of throwing, so an answer is never lost to one bad byte.
std::string dump_json(const Json& value);
// The same with every level on its own lines, indented by `indent` spaces.
std::string dump_json_pretty(const Json& value, int indent = 2);

}  // namespace lirn
