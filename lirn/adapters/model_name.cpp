/*
 * Turns an optional text into a model name, dropping missing or blank texts, and reads a JSON
 * string member through the same rule.
 */
#include "lirn/adapters/model_name.hpp"

#include "lirn/util/text.hpp"

namespace lirn {

std::optional<std::string> model_name(std::optional<std::string> text) {
  if (!text || text::trim(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> model_member(const Json& obj, const char* key) {
  const std::string* s = json::string_member(obj, key);
  return s != nullptr ? model_name(*s) : std::nullopt;
}

}  // namespace lirn
