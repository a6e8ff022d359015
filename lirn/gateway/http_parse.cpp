#include "lirn/gateway/http_parse.hpp"

#include <vector>

#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::gateway {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

std::vector<std::string_view> split_crlf(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t pos = head.find("\r\n", start);
    if (pos == std::string_view::npos) {
      lines.push_back(head.substr(start));
      return lines;
    }
    lines.push_back(head.substr(start, pos - start));
    start = pos + 2;
  }
}

// HTTP's optional white space: ASCII space and horizontal tab, nothing else.
bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// The non-empty pieces between runs of spaces and tabs.
std::vector<std::string_view> split_ows(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ows(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_ows(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  return pieces;
}

// A control character other than the tab: a bare CR or LF, NUL, DEL and the like,
// which no request line or header line may hold.
bool has_control(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

// A character of an HTTP token (RFC 9110 tchar), the only ones a header name may hold.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

HeadEnd find_head_end(std::string_view buf, size_t searched) {
  if (buf.size() >= kTerminator.size()) {
    // The terminator may begin in the last bytes already searched.
    const size_t from = searched >= kTerminator.size() ? searched - (kTerminator.size() - 1) : 0;
    const size_t i = buf.find(kTerminator, from);
    if (i != std::string_view::npos) {
      if (i > kHeadLimit - kTerminator.size()) return {HeadEnd::State::TooLarge};
      return {HeadEnd::State::Found, i};
    }
  }
  if (buf.size() > kHeadLimit - 1) return {HeadEnd::State::TooLarge};
  return {HeadEnd::State::NeedMore};
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::variant<ParsedHead, Rejection> parse_head(std::string_view head) {
  if (!utf8::is_valid(head)) return Rejection{400, "headers must be ASCII"};
  const auto lines = split_crlf(head);

  if (has_control(lines.front())) return Rejection{400, "invalid request line"};
  const auto pieces = split_ows(lines.front());
  if (pieces.empty()) return Rejection{400, "request method is missing"};
  if (pieces.size() < 2) return Rejection{400, "request path is missing"};
  if (pieces.size() < 3) return Rejection{400, "HTTP version is missing"};
  if (pieces.size() > 3 || (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0")) {
    return Rejection{400, "invalid request line"};
  }

  ParsedHead parsed;
  HttpRequest& req = parsed.request;
  req.method = text::ascii_upper(pieces[0]);
  req.version = std::string(pieces[2]);
  const std::string_view target = pieces[1];
  req.path = std::string(target.substr(0, target.find('?')));
  if (req.path.empty() || req.path.front() != '/' || req.path.find("..") != std::string::npos) {
    return Rejection{400, "invalid request path"};
  }

  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A line that starts with white space continues the one before (obsolete line
    // folding), or, first of all, stands between the request line and the headers.
    if (!line.empty() && is_ows(line.front())) return Rejection{400, "folded header lines are not supported"};
    if (has_control(line)) return Rejection{400, "invalid request header"};
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Rejection{400, "invalid request header"};
    const std::string_view raw_name = line.substr(0, colon);
    if (raw_name.empty()) return Rejection{400, "duplicate or invalid request header"};
    // No white space between the name and the colon (RFC 9112 section 5.1).
    for (const char c : raw_name) {
      if (!is_tchar(c)) return Rejection{400, "invalid request header"};
    }
    std::string name = text::ascii_lower(raw_name);
    if (req.headers.contains(name)) return Rejection{400, "duplicate or invalid request header"};
    req.headers.emplace(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
  }

  if (req.headers.contains("transfer-encoding")) {
    return Rejection{400, "chunked requests are not supported"};
  }
  if (const std::string* value = req.header("content-length")) {
    const auto length = parse_content_length(*value);
    if (!length) return Rejection{400, "invalid content length"};
    if (*length > kBodyLimit) return Rejection{413, "request body is too large"};
    parsed.content_length = *length;
  }
  // HTTP/1.0 had no Host header; HTTP/1.1 requires one (RFC 9112 section 3.2).
  if (req.version == "HTTP/1.1" && !req.headers.contains("host")) return Rejection{400, "request host is missing"};
  return parsed;
}

}  // namespace lirn::gateway
