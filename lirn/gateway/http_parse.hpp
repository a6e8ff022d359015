#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lirn/gateway/http.hpp"

// Pure parsing of a request head, apart from the socket so each rule can be tested alone.
namespace lirn::gateway {

// Why a request is answered without being routed: a status and its fixed message.
struct Rejection {
  uint16_t status;
  std::string_view message;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// Where the head ends in the bytes read so far. `searched` is how many bytes an earlier
// call already found no end in: a head that arrives a byte at a time then costs linear
// work, not quadratic.
struct HeadEnd {
  enum class State { NeedMore, Found, TooLarge } state;
  size_t head_len = 0;  // Found: the head is buf[0, head_len); the body starts at head_len + 4
};
HeadEnd find_head_end(std::string_view buf, size_t searched = 0);

struct ParsedHead {
  HttpRequest request;  // without its body
  uint64_t content_length = 0;
};

// The request line and headers of a head (without its final empty line), parsed as
// HTTP/1.1 requires: pieces and values separated by ASCII spaces and tabs only; no
// control character but the tab; header names are tokens, with no white space before
// the colon; no folded line; Content-Length as digits only; a Host header in every
// HTTP/1.1 request.
std::variant<ParsedHead, Rejection> parse_head(std::string_view head);

// Content-Length: ASCII digits only, fitting 64 unsigned bits.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace lirn::gateway
