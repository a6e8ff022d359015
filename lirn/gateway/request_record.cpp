/*
 * Turns a POST body into one typed value per declared field, and those values into each route's
 * request struct. decode_record first runs a cheap depth scan. parse_strict then refuses a
 * byte-order mark, invalid UTF-8, malformed JSON and a repeated top-level member. Each field is
 * then matched by name in an object or by position in an array, and its type is checked by typed.
 * Each read_* function owns a static field table, calls decode_record and picks its values out by
 * index, so a table's order must match the indexes its reader uses.
 */
#include "lirn/gateway/request_record.hpp"

#include <limits>
#include <set>

#include "lirn/util/json.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::gateway {
namespace {

// Parses one JSON value, refusing a repeated member of the top-level object (a DOM
// would silently keep the last one). A byte-order mark is not JSON.
std::optional<Json> parse_strict(std::string_view body) {
  // The mark is tested on the raw bytes before UTF-8 validation; either fault gives none without
  // parsing.
  if (body.starts_with("\xEF\xBB\xBF") || !utf8::is_valid(body)) return std::nullopt;
  std::set<std::string, std::less<>> seen;
  bool repeated = false;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Key events of the top-level object arrive at depth 1 and keys of nested objects come deeper,
    // so a repeat inside an unknown member passes. insert's second element is false when the name
    // was already seen.
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // With exceptions off, malformed input comes back as a discarded value rather than a throw,
  // including text after the value other than white space.
  Json value = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// Only an exact JSON type is accepted, with no conversion: "5" and 1.0 are not an Int, and 1 is
// not a Bool.
std::optional<FieldValue> typed(const Json& v, FieldType type) {
  switch (type) {
    case FieldType::String:
      if (v.is_string()) return v.get<std::string>();
      return std::nullopt;
    case FieldType::Bool:
      if (v.is_boolean()) return v.get<bool>();
      return std::nullopt;
    case FieldType::Int:
      // Non-negative integers are held as unsigned, so one above INT64_MAX, such as
      // 9223372036854775808, is refused here rather than wrapped to a negative number.
      if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
      }
      // Negative integers land here; one below INT64_MIN is not held as an integer, so it gets
      // none.
      if (v.is_number_integer()) return v.get<int64_t>();
      return std::nullopt;
    case FieldType::StringList: {
      // Every element must be a string. An empty array gives an empty list, a nested array or a
      // number refuses the whole field, and repeats are kept in order.
      if (!v.is_array()) return std::nullopt;
      std::vector<std::string> list;
      for (const auto& item : v) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
      }
      return list;
    }
  }
  return std::nullopt;
}

// Throws if v holds no string; callers use it only on Required String fields, which decode_record
// fills whenever it returns a value.
const std::string& str(const FieldValue& v) { return std::get<std::string>(v); }

template <class T>
T or_default(const FieldValue& v, T fallback) {
  return std::holds_alternative<T>(v) ? std::get<T>(v) : fallback;
}

}  // namespace

std::optional<std::vector<FieldValue>> decode_record(std::string_view body, std::span<const Field> fields) {
  // Deeper nesting than a record can use is refused by a cheap scan, before a tree is built.
  if (json_shape(body, kMaxRecordDepth).too_deep) return std::nullopt;
  const auto value = parse_strict(body);
  if (!value) return std::nullopt;
  std::vector<FieldValue> out(fields.size());

  if (value->is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto it = value->find(fields[i].name);
      if (it == value->end()) {
        // A missing Required field refuses the record; a missing Optional one keeps the monostate
        // it started with.
        if (fields[i].presence == Presence::Required) return std::nullopt;
        continue;
      }
      auto v = typed(*it, fields[i].type);
      if (!v) return std::nullopt;
      out[i] = std::move(*v);
    }
    return out;
  }

  if (value->is_array()) {
    // More elements than fields is refused. Fewer is allowed only while every field past the end
    // is Optional: ["q",-3] for the three page fields leaves offset out.
    if (value->size() > fields.size()) return std::nullopt;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= value->size()) {
        if (fields[i].presence == Presence::Required) return std::nullopt;
        continue;
      }
      auto v = typed((*value)[i], fields[i].type);
      if (!v) return std::nullopt;
      out[i] = std::move(*v);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<PairRequest> read_pair_request(std::string_view body) {
  static constexpr Field kFields[] = {{"code", FieldType::String, Presence::Required}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  return PairRequest{str((*v)[0])};
}

std::optional<KeyRequest> read_key_request(std::string_view body) {
  static constexpr Field kFields[] = {{"key", FieldType::String, Presence::Required}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  return KeyRequest{str((*v)[0])};
}

std::optional<FlagRequest> read_flag_request(std::string_view body) {
  static constexpr Field kFields[] = {{"key", FieldType::String, Presence::Required},
                                      {"value", FieldType::Bool, Presence::Required}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  return FlagRequest{str((*v)[0]), std::get<bool>((*v)[1])};
}

std::optional<PageRequest> read_page_request(std::string_view body) {
  static constexpr Field kFields[] = {{"query", FieldType::String, Presence::Optional},
                                      {"limit", FieldType::Int, Presence::Optional},
                                      {"offset", FieldType::Int, Presence::Optional}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  PageRequest page;
  // The fallbacks come from PageRequest's own defaults, so limit falls back to 100 and offset to
  // 0.
  page.query = or_default<std::string>((*v)[0], "");
  page.limit = or_default<int64_t>((*v)[1], page.limit);
  page.offset = or_default<int64_t>((*v)[2], page.offset);
  return page;
}

std::optional<SearchRequest> read_search_request(std::string_view body) {
  static constexpr Field kFields[] = {{"query", FieldType::String, Presence::Required}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  return SearchRequest{str((*v)[0])};
}

std::optional<HostRequest> read_host_request(std::string_view body) {
  static constexpr Field kFields[] = {{"name", FieldType::String, Presence::Required}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  return HostRequest{str((*v)[0])};
}

std::optional<EnabledRequest> read_enabled_request(std::string_view body) {
  static constexpr Field kFields[] = {{"name", FieldType::String, Presence::Required},
                                      {"enabled", FieldType::Bool, Presence::Required}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  return EnabledRequest{str((*v)[0]), std::get<bool>((*v)[1])};
}

std::optional<SyncRequest> read_sync_request(std::string_view body) {
  static constexpr Field kFields[] = {{"hosts", FieldType::StringList, Presence::Optional}};
  const auto v = decode_record(body, kFields);
  if (!v) return std::nullopt;
  return SyncRequest{or_default<std::vector<std::string>>((*v)[0], {})};
}

}  // namespace lirn::gateway
