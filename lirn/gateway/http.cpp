/*
 * Builds the gateway's answers: the factory methods fill an HttpResponse's body, content type and
 * status, and response_head turns one into the status line and headers sent before the body.
 * Header lookup on a request is by exact key, so callers pass the lower-cased name the parser
 * stored.
 */
#include "lirn/gateway/http.hpp"

#include <fmt/format.h>

namespace lirn::gateway {

const std::string* HttpRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  // The pointer refers to the map's own value, so it stays usable only while this request and that
  // header entry exist.
  return it == headers.end() ? nullptr : &it->second;
}

HttpResponse HttpResponse::json(uint16_t status, const Json& value) {
  HttpResponse r;
  r.body = dump_json(value);
  r.content_type = "application/json";
  r.status = status;
  return r;
}

HttpResponse HttpResponse::error(uint16_t status, std::string_view message) {
  // The body goes through json, so error(404, "not found") gives {"error":"not found"}, 21 bytes
  // long.
  return json(status, Json{{"error", message}});
}

HttpResponse HttpResponse::empty(uint16_t status) {
  // The body stays empty, so the head says Content-Length: 0.
  HttpResponse r;
  r.content_type = "text/plain; charset=utf-8";
  r.status = status;
  return r;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    // Any status not listed above, such as 500 or 429, gets this phrase.
    default: return "Internal Server Error";
  }
}

std::string response_head(const HttpResponse& response) {
  // Every head starts with kAnswerStart, the same bytes a ClientWatch may already have written,
  // which write_response then skips.
  std::string head(kAnswerStart);
  head += fmt::format(
      "{} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
      "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n",
      response.status, reason_phrase(response.status), response.content_type, response.body.size());
  if (response.retry_after) head += fmt::format("Retry-After: {}\r\n", *response.retry_after);
  // The origin given is echoed back, and Vary: Origin tells caches that the answer depends on the
  // request's Origin.
  if (response.cors_origin) {
    head += fmt::format(
        "Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n"
        "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n",
        *response.cors_origin);
  }
  // The empty line ends the head; the body follows it directly.
  head += "\r\n";
  return head;
}

}  // namespace lirn::gateway
