#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lirn/util/json.hpp"

// The gateway's HTTP/1.1 records: one request per connection, one answer.
namespace lirn::gateway {

inline constexpr size_t kHeadReadSize = 4096;
inline constexpr size_t kHeadLimit = 32768;  // the head and its empty line end within this
inline constexpr size_t kBodyReadSize = 8192;
// No request body is longer; each route has its own, smaller or equal, limit.
inline constexpr size_t kBodyLimit = 2097152;
inline constexpr size_t kPairBodyLimit = 1024;      // POST /v1/pair
inline constexpr size_t kRecordBodyLimit = 65536;  // the JSON request records
inline constexpr size_t kMcpBodyLimit = kBodyLimit;  // POST /mcp

struct HttpRequest {
  std::string method;  // ASCII letters upper-cased
  std::string version = "HTTP/1.1";  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;    // the target up to its first "?"
  // Names ASCII-lower-cased, each at most once; values trimmed of spaces and tabs.
  std::unordered_map<std::string, std::string> headers;
  std::string body;  // exactly Content-Length bytes

  // The value of a header by its lower-case name; none when absent.
  const std::string* header(const std::string& name) const;
};

struct HttpResponse {
  std::string body;
  std::optional<std::string> cors_origin;  // present: the CORS block is written
  std::string content_type;
  uint16_t status = 200;
  std::optional<int> retry_after;  // seconds; present: a Retry-After header is written

  // Compact JSON with sorted keys, "application/json", no CORS origin.
  static HttpResponse json(uint16_t status, const Json& value);
  // The gateway error body {"error": message}.
  static HttpResponse error(uint16_t status, std::string_view message);
  // An empty body typed "text/plain; charset=utf-8".
  static HttpResponse empty(uint16_t status);
};

// "OK", "Created", …; "Internal Server Error" for any status without its own phrase.
std::string_view reason_phrase(uint16_t status);

// The first bytes of every answer: its status line always says HTTP/1.1, also to an
// HTTP/1.0 request.
inline constexpr std::string_view kAnswerStart = "HTTP/1.1 ";

// The status line and headers of an answer, ending with the empty line.
std::string response_head(const HttpResponse& response);

}  // namespace lirn::gateway
