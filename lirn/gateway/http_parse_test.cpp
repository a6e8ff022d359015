/*
 * Tests the request-head code at three levels: find_head_end locating the empty line under a size
 * limit and across split reads, parse_head turning a head into a ParsedHead or a Rejection, and
 * parse_content_length on its own. The table tests compare each head's Rejection with an expected
 * one and use a sentinel for heads that parse, so accepted and refused cases sit side by side. The
 * last tests check response_head, reason_phrase and HttpResponse::json: the exact bytes of a
 * response head, with its optional CORS and Retry-After lines, and how a JSON body is written.
 */
#include "lirn/gateway/http_parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace lirn::gateway {
namespace {

// Maps a head to its Rejection, or to the sentinel {0, "accepted"} when parse_head succeeds, so
// one table can expect either outcome with a single EXPECT_EQ.
Rejection rejection_of(std::string_view head) {
  auto parsed = parse_head(head);
  if (auto* r = std::get_if<Rejection>(&parsed)) return *r;
  return Rejection{0, "accepted"};
}

// std::get throws when the head was rejected, so callers ASSERT holds_alternative first and a
// failure is reported as a failed check.
const HttpRequest& request_of(const std::variant<ParsedHead, Rejection>& parsed) {
  return std::get<ParsedHead>(parsed).request;
}

TEST(FindHeadEnd, HeadMustEndWithinTheLimit) {
  // A head whose empty line ends exactly at byte 32768 is served; one byte more is too large.
  std::string fits(32764, 'a');
  fits += "\r\n\r\n";
  EXPECT_EQ(find_head_end(fits).state, HeadEnd::State::Found);
  EXPECT_EQ(find_head_end(fits).head_len, 32764u);
  std::string over(32765, 'a');
  over += "\r\n\r\n";
  EXPECT_EQ(find_head_end(over).state, HeadEnd::State::TooLarge);

  // NeedMore holds up to 32767 bytes, but a buffer that reaches 32768 bytes with no end is refused
  // at once instead of waiting for more.
  EXPECT_EQ(find_head_end(std::string(32767, 'a')).state, HeadEnd::State::NeedMore);
  EXPECT_EQ(find_head_end(std::string(32768, 'a')).state, HeadEnd::State::TooLarge);
  // Bare LFs do not end a head; only CR LF CR LF does, so this buffer stays NeedMore.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\n\n").state, HeadEnd::State::NeedMore);
  // Three of the four terminator bytes are not yet an end.
  EXPECT_EQ(find_head_end("\r\n\r").state, HeadEnd::State::NeedMore);
}

// Searching only what arrived since the last read finds the same end as searching the
// whole buffer, however the bytes are split, also when the terminator straddles reads.
TEST(FindHeadEnd, SearchingOnlyTheNewBytesFindsTheSameEnd) {
  // The stray CR after the Host line builds a near terminator just before the real one. The real
  // terminator starts at byte 26 (16 bytes of request line, 9 of Host line, then the CR), so
  // head_len is 26, and split reads often cut the terminator in two.
  const std::string wire = "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n\r\nbody";
  const size_t want = find_head_end(wire).head_len;
  // Read sizes 1 to 5 cut the wire at different offsets, so both the near terminator and the real
  // one land across read boundaries in some runs.
  for (size_t step = 1; step <= 5; ++step) {
    SCOPED_TRACE("reads of " + std::to_string(step) + " bytes");
    size_t searched = 0;
    HeadEnd end{HeadEnd::State::NeedMore};
    // Each pass offers the buffer as it would be after one more read, clamped at the wire's
    // length, until a call stops answering NeedMore.
    for (size_t size = step; end.state == HeadEnd::State::NeedMore; size += step) {
      end = find_head_end(std::string_view(wire).substr(0, std::min(size, wire.size())), searched);
      // searched becomes the byte count this call was given: the prefix the next call may treat as
      // already searched.
      searched = std::min(size, wire.size());
    }
    EXPECT_EQ(end.state, HeadEnd::State::Found);
    EXPECT_EQ(end.head_len, want);
  }
}

// Each head lacks its final empty line, as parse_head expects. 18446744073709551616 is one past
// UINT64_MAX, so it is not a number (400); UINT64_MAX parses but exceeds the body limit (413), as
// does 2097153, one over the 2097152 accepted below. Duplicate names are matched whatever their
// case, Transfer-Encoding is refused whatever its value, and an empty Host value still counts as a
// Host.
TEST(ParseHead, RequestLineAndHeaderFaults) {
  struct Case {
    std::string head;
    Rejection expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX: \xFF", {400, "headers must be ASCII"}},
      {"", {400, "request method is missing"}},
      {"   ", {400, "request method is missing"}},
      {"GET", {400, "request path is missing"}},
      {"GET /v1/health", {400, "HTTP version is missing"}},
      {"GET /v1/health HTTP/2", {400, "invalid request line"}},
      {"GET /v1/health HTTP/1.1 extra", {400, "invalid request line"}},
      {"GET /v1/health http/1.1", {400, "invalid request line"}},
      {"GET /v1/../v1/health HTTP/1.1", {400, "invalid request path"}},
      {"GET v1/health HTTP/1.1", {400, "invalid request path"}},
      {"GET ?x=1 HTTP/1.1", {400, "invalid request path"}},
      {"GET / HTTP/1.1\r\nno colon here", {400, "invalid request header"}},
      {"GET / HTTP/1.1\r\n: empty name", {400, "duplicate or invalid request header"}},
      {"GET / HTTP/1.1\r\nAuthorization: a\r\nauthorization: b", {400, "duplicate or invalid request header"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a", {400, "duplicate or invalid request header"}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity", {400, "chunked requests are not supported"}},
      {"POST / HTTP/1.1\r\nContent-Length: -1", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: ", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: +", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: 2097153", {413, "request body is too large"}},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", {413, "request body is too large"}},
      // An HTTP/1.1 request names its host, however the name is written; HTTP/1.0 need not.
      {"GET /v1/health HTTP/1.1\r\nAuthorization: Bearer t", {400, "request host is missing"}},
      {"POST /mcp HTTP/1.1\r\nX-Host: a\r\nContent-Length: 2", {400, "request host is missing"}},
      {"GET /v1/health HTTP/1.1", {400, "request host is missing"}},
      {"GET /v1/health HTTP/1.1\r\nhOsT: a", {0, "accepted"}},
      {"GET /v1/health HTTP/1.1\r\nHost:", {0, "accepted"}},
      {"GET /v1/health HTTP/1.0", {0, "accepted"}},
      {"GET /v1/health HTTP/1.0\r\nAuthorization: Bearer t", {0, "accepted"}},
  };
  // Streaming the head names the failing case, since the table has no other label.
  for (const auto& c : cases) EXPECT_EQ(rejection_of(c.head), c.expected) << c.head;
}

// What HTTP/1.1 requires of a head, where a lenient reading would let a proxy in front
// and the gateway see two different requests.
TEST(ParseHead, StrictHttp11) {
  struct Case {
    std::string head;
    Rejection expected;
  };
  // Non-ASCII bytes between pieces are not separators, so the first two heads split into only two
  // pieces and report the version missing. A control character or a bare LF inside the line makes
  // it invalid instead. The NUL case is built with an explicit length of 24 (16 + 6 + the NUL and
  // "b"), because a literal alone would end at the NUL.
  const Case cases[] = {
      // Only ASCII space and tab separate the pieces of the request line.
      {"GET\xC2\xA0/v1/health HTTP/1.1", {400, "HTTP version is missing"}},
      {"GET /v1/health\xE2\x80\x83HTTP/1.1", {400, "HTTP version is missing"}},
      {"GET\x0B/v1/health HTTP/1.1", {400, "invalid request line"}},
      {"GET /v1/health\nX: y HTTP/1.1", {400, "invalid request line"}},
      // White space between a header's name and its colon.
      {"GET / HTTP/1.1\r\nHost : a", {400, "invalid request header"}},
      {"GET / HTTP/1.1\r\nContent-Length\t: 5", {400, "invalid request header"}},
      {"GET / HTTP/1.1\r\nTransfer-Encoding\xC2\xA0: chunked", {400, "invalid request header"}},
      // Folded lines, and white space before the first header.
      {"GET / HTTP/1.1\r\nX-A: a\r\n b", {400, "folded header lines are not supported"}},
      {"GET / HTTP/1.1\r\nX-A: a\r\n\tb", {400, "folded header lines are not supported"}},
      {"GET / HTTP/1.1\r\n Host: a", {400, "folded header lines are not supported"}},
      // Names are tokens; no control character but the tab in a line; no bare CR or LF.
      {"GET / HTTP/1.1\r\nX(A): a", {400, "invalid request header"}},
      {"GET / HTTP/1.1\r\nX-\xC3\xA9: a", {400, "invalid request header"}},
      {"GET / HTTP/1.1\r\nX-A: a\nTransfer-Encoding: chunked", {400, "invalid request header"}},
      {"GET / HTTP/1.1\r\nX-A: a\rb", {400, "invalid request header"}},
      {std::string("GET / HTTP/1.1\r\nX-A: a\0b", 24), {400, "invalid request header"}},
      {"GET / HTTP/1.1\r\nX-A: a\x7F", {400, "invalid request header"}},
      // Content-Length is digits and nothing else.
      {"POST / HTTP/1.1\r\nContent-Length: +12", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: 12,12", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: \xC2\xA0" "12", {400, "invalid content length"}},
      {"POST / HTTP/1.1\r\nContent-Length: \xEF\xBC\x91", {400, "invalid content length"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection_of(c.head), c.expected) << c.head;

  // Spaces and tabs around a value are not part of it; other white space is.
  const auto parsed = parse_head("GET / HTTP/1.1\r\nHost: a\r\nX-A: \t a b \t\r\nX-B:\xC2\xA0" "c\xC2\xA0");
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(parsed));
  EXPECT_EQ(*request_of(parsed).header("x-a"), "a b");
  EXPECT_EQ(*request_of(parsed).header("x-b"), "\xC2\xA0" "c\xC2\xA0");
}

TEST(ParseHead, NormalisesMethodPathAndHeaders) {
  // A lower-case method, double space and tab separators, HTTP/1.0 without Host and a padded
  // Content-Length are all accepted. The query is cut from the path, so its ".." never reaches the
  // path check.
  const auto parsed = parse_head("get  /v1/health?x=1&y=..\tHTTP/1.0\r\nX-Thing:  some value \r\nContent-Length:  12 ");
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(parsed));
  const HttpRequest& req = request_of(parsed);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.version, "HTTP/1.0");
  EXPECT_EQ(req.path, "/v1/health");
  // Looking up the lower-case name finds the header sent as X-Thing.
  ASSERT_NE(req.header("x-thing"), nullptr);
  EXPECT_EQ(*req.header("x-thing"), "some value");
  EXPECT_EQ(std::get<ParsedHead>(parsed).content_length, 12u);

  // 2097152 is the largest body accepted; one byte more is the 413 case in the fault table.
  const auto limit = parse_head("POST /mcp HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152");
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(limit));
  EXPECT_EQ(std::get<ParsedHead>(limit).content_length, 2097152u);

  // Non-ASCII UTF-8 passes; the path is kept byte for byte, without decoding.
  const auto utf8 = parse_head("GET /v1/%2e%2e/caf\xC3\xA9 HTTP/1.1\r\nHost: a\r\nX-Name: caf\xC3\xA9");
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(utf8));
  EXPECT_EQ(request_of(utf8).path, "/v1/%2e%2e/caf\xC3\xA9");
}

// Unlike parse_head, this function trims nothing: the trailing space in "7 " is refused, while
// leading zeros are accepted.
TEST(ParseContentLength, DigitsOnly) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("007"), 7u);
  EXPECT_EQ(parse_content_length("+7"), std::nullopt);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_content_length("++7"), std::nullopt);
  EXPECT_EQ(parse_content_length("7 "), std::nullopt);
}

// The body is {"error": message}; its 41 bytes are 10 for the opening, 29 for the message and 2
// for the close, matching Content-Length. Without cors_origin, no Access-Control lines appear.
TEST(ResponseHead, FixedHeadersAndCorsBlock) {
  HttpResponse r = HttpResponse::error(409, "session source cannot be read");
  EXPECT_EQ(r.body, R"({"error":"session source cannot be read"})");
  EXPECT_EQ(response_head(r),
            "HTTP/1.1 409 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 41\r\n"
            "Connection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n\r\n");

  // An empty response still carries a content type and Content-Length 0. Setting cors_origin adds
  // four lines after Cache-Control.
  HttpResponse options = HttpResponse::empty(204);
  options.cors_origin = "http://127.0.0.1:5173";
  EXPECT_EQ(response_head(options),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nVary: Origin\r\n"
            "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n\r\n");
}

TEST(ResponseHead, ReasonPhrases) {
  const std::pair<uint16_t, std::string_view> cases[] = {
      {200, "OK"},         {201, "Created"},   {204, "No Content"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"},  {413, "Payload Too Large"}, {431, "Request Header Fields Too Large"},
      {408, "Request Timeout"}, {421, "Misdirected Request"}, {503, "Service Unavailable"},
      {409, "Internal Server Error"}, {500, "Internal Server Error"}};
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(ResponseHead, RetryAfter) {
  // Retry-After comes after the fixed headers; Content-Length 16 is the length of
  // {"error":"busy"}.
  HttpResponse r = HttpResponse::error(503, "busy");
  r.retry_after = 1;
  EXPECT_EQ(response_head(r),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
            "Connection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
            "Retry-After: 1\r\n\r\n");
}

TEST(HttpResponseJson, CompactSortedRawUtf8) {
  // Keys are written sorted and with no spaces, whatever order they are given in. Valid non-ASCII
  // text stays raw, while the lone high byte under "c" is replaced rather than kept or escaped.
  const auto r = HttpResponse::json(200, Json{{"b", "caf\xC3\xA9"}, {"a", 1}, {"c", "\xFF"}});
  EXPECT_EQ(r.body, "{\"a\":1,\"b\":\"caf\xC3\xA9\",\"c\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_FALSE(r.cors_origin);
}

}  // namespace
}  // namespace lirn::gateway
