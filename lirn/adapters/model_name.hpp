#pragma once

#include <optional>
#include <string>

#include "lirn/util/json.hpp"

// The one rule for the model a record names, in every agent.
namespace lirn {

// The model `text` names: none when it is missing or blank once trimmed of Unicode white
// space, so that the last model named still stands. A model named is kept as written.
std::optional<std::string> model_name(std::optional<std::string> text);

// The member `key` of `obj` as model_name reads it; none when it is not a string.
std::optional<std::string> model_member(const Json& obj, const char* key);

}  // namespace lirn
