#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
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

// The value reached from `obj` through the members `path`, in order; nullptr when a step
// is missing or is not an object.
inline const Json* member_at(const Json& obj, std::initializer_list<const char*> path) {
  const Json* at = &obj;
  for (const char* key : path) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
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

// A null value, to stand where a member is missing; one for the whole program.
inline const Json& null_value() {
  static const Json null;
  return null;
}

// The member `key`, or null_value() where member() gives nullptr.
inline const Json& member_or_null(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v != nullptr ? *v : null_value();
}

// The member `key` when it is a string, else "".
inline std::string string_or_empty(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  return s != nullptr ? *s : std::string();
}

// The member `key` when it is a non-empty string; none otherwise.
inline std::optional<std::string> non_empty_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The member `key` when it is a string, trimmed; none when it is missing, not a string,
// or blank.
std::optional<std::string> trimmed_member(const Json& obj, const char* key);

// The value when it is an integer that fits a signed 64-bit one; none for anything else
// (a fraction, an unsigned value past the range, a string of digits).
inline std::optional<int64_t> int64_value(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<int64_t>();
}

// The member `key` as int64_value reads it; none when it is missing.
inline std::optional<int64_t> int64_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v != nullptr ? int64_value(*v) : std::nullopt;
}

}  // namespace json

// What a cheap scan of a JSON text finds before it is parsed, so that limits are checked
// before any tree is built (or recursed over later). The scan reads the structure outside
// strings and does not check that the text is JSON; on a text that is not, its counts may
// be too high, but never below those of the part a parser reads before it fails.
struct JsonShape {
  // Arrays and objects nest deeper than the scan's limit. The scan stopped there, so the
  // counts below are partial.
  bool too_deep = false;
  // Every scalar, array and object; member names are not values.
  size_t values = 0;
  // The values directly inside the text's outermost value when that is an array.
  size_t batch = 0;
};

// One pass over the text; it stops where arrays and objects nest deeper than `max_depth`.
JsonShape json_shape(std::string_view text, size_t max_depth);

// Compact JSON with sorted keys and raw UTF-8; invalid UTF-8 is replaced by U+FFFD
// instead of throwing, so an answer is never lost to one bad byte.
std::string dump_json(const Json& value);
// The same with every level on its own lines, indented by `indent` spaces.
std::string dump_json_pretty(const Json& value, int indent = 2);

}  // namespace lirn
