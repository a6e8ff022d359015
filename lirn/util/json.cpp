#include "lirn/util/json.hpp"

#include <vector>

#include "lirn/util/text.hpp"

namespace lirn {

namespace json {

std::optional<std::string> trimmed_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  if (s == nullptr) return std::nullopt;
  const std::string_view trimmed = text::trim(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace json

JsonShape json_shape(std::string_view text, size_t max_depth) {
  // A parser skips a leading byte-order mark; so does the scan, or an array behind one
  // would not be seen as a batch.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JsonShape shape;
  std::vector<bool> open_objects;  // one per open container: true for an object
  bool top_is_array = false;
  bool in_string = false;
  bool escaped = false;
  bool in_scalar = false;
  // The last character outside strings and white space; a string that follows '{' or ','
  // inside an object is a member name.
  char last = 0;
  const auto value_starts = [&] {
    ++shape.values;
    if (top_is_array && open_objects.size() == 1) ++shape.batch;
  };
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        in_scalar = false;
        continue;
      case '"':
        if (open_objects.empty() || !open_objects.back() || (last != '{' && last != ',')) value_starts();
        in_string = true;
        break;
      case '[':
      case '{':
        if (shape.values == 0) top_is_array = c == '[';
        value_starts();
        if (open_objects.size() >= max_depth) {
          shape.too_deep = true;
          return shape;
        }
        open_objects.push_back(c == '{');
        break;
      case ']':
      case '}':
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case ',':
      case ':':
        break;
      default:  // part of a number, true, false or null, or of bytes that are not JSON
        if (!in_scalar) value_starts();
        in_scalar = true;
        last = c;
        continue;
    }
    in_scalar = false;
    last = c;
  }
  return shape;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lirn
