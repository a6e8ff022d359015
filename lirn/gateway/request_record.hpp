#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The JSON request records of the POST routes. A body is one JSON value followed only
// by white space: an object holding each required member with its type (unknown members
// ignored, a member given twice refused), or an array of the members' values in their
// declared order. Every fault gives none, so a route answers with its own message.
namespace lirn::gateway {

enum class FieldType { String, Bool, Int, StringList };
enum class Presence { Required, Optional };

struct Field {
  std::string_view name;
  FieldType type;
  Presence presence;
};

// std::monostate marks an optional member left out.
using FieldValue = std::variant<std::monostate, std::string, bool, int64_t, std::vector<std::string>>;

// How deep a record's arrays and objects may nest: a record needs two levels (a list
// inside the object or array); two more leave room for a client's unknown members.
inline constexpr size_t kMaxRecordDepth = 4;

// One value per field, in the fields' order; none when the body is not such a record
// (also when it nests deeper than kMaxRecordDepth anywhere, unknown members included).
std::optional<std::vector<FieldValue>> decode_record(std::string_view body, std::span<const Field> fields);

struct PairRequest {
  std::string code;
};
struct KeyRequest {
  std::string key;
};
struct FlagRequest {
  std::string key;
  bool value = false;
};
struct PageRequest {
  std::string query;
  int64_t limit = 100;
  int64_t offset = 0;
};
struct SearchRequest {
  std::string query;
};
struct HostRequest {
  std::string name;
};
struct EnabledRequest {
  std::string name;
  bool enabled = false;
};
struct SyncRequest {
  std::vector<std::string> hosts;  // empty when absent
};

std::optional<PairRequest> read_pair_request(std::string_view body);
std::optional<KeyRequest> read_key_request(std::string_view body);
std::optional<FlagRequest> read_flag_request(std::string_view body);
std::optional<PageRequest> read_page_request(std::string_view body);
std::optional<SearchRequest> read_search_request(std::string_view body);
std::optional<HostRequest> read_host_request(std::string_view body);
std::optional<EnabledRequest> read_enabled_request(std::string_view body);
std::optional<SyncRequest> read_sync_request(std::string_view body);

}  // namespace lirn::gateway
