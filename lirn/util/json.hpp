#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace lirn {

using Json = nlohmann::json;

namespace json {

// The member `key` of an object; nullptr when `obj` is not an object or lacks it.
inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member `key` when it is a string; nullptr otherwise.
inline const std::string* string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// True only when the member `key` is the boolean true.
inline bool true_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace json

// Whether arrays and objects nest deeper than `max_depth` anywhere in the text. A cheap
// scan before parsing, so that no deep structure is ever built (or recursed over later);
// it reads brackets outside strings only and does not check that the text is JSON.
bool json_nesting_exceeds(std::string_view text, size_t max_depth);

// Compact JSON with sorted keys and raw UTF-8; invalid UTF-8 is replaced by U+FFFD
// instead of throwing, so an answer is never lost to one bad byte.
std::string dump_json(const Json& value);
// The same with every level on its own lines, indented by `indent` spaces.
std::string dump_json_pretty(const Json& value, int indent = 2);

}  // namespace lirn
