#include "lirn/gateway/http_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "lirn/util/error.hpp"

namespace lirn::gateway {
namespace {

// recv that retries on EINTR: bytes read, 0 at end of stream, -1 on error.
ssize_t recv_some(int fd, char* buf, size_t len) {
  while (true) {
    const ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw Error(fmt::format("could not write response: {}", std::strerror(err)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void set_timeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    const int err = errno;
    throw Error(fmt::format("could not set socket time-outs: {}", std::strerror(err)));
  }
}

}  // namespace

void set_io_timeouts(int fd, int seconds) {
  set_timeout(fd, SO_RCVTIMEO, seconds);
  set_timeout(fd, SO_SNDTIMEO, seconds);
}

std::variant<HttpRequest, Rejection> read_request(int fd) {
  std::string buf;
  HeadEnd end{};
  while (true) {
    const size_t old = buf.size();
    buf.resize(old + kHeadReadSize);
    const ssize_t n = recv_some(fd, buf.data() + old, kHeadReadSize);
    if (n < 0) return Rejection{400, "could not read request"};
    if (n == 0) return Rejection{400, "empty request"};
    buf.resize(old + static_cast<size_t>(n));
    end = find_head_end(buf);
    if (end.state == HeadEnd::State::TooLarge) return Rejection{431, "request headers are too large"};
    if (end.state == HeadEnd::State::Found) break;
  }

  auto parsed = parse_head(std::string_view(buf).substr(0, end.head_len));
  if (auto* rejection = std::get_if<Rejection>(&parsed)) return *rejection;
  auto& head = std::get<ParsedHead>(parsed);

  const size_t body_start = end.head_len + 4;
  const size_t need = body_start + static_cast<size_t>(head.content_length);
  while (buf.size() < need) {
    const size_t old = buf.size();
    buf.resize(old + kBodyReadSize);
    const ssize_t n = recv_some(fd, buf.data() + old, kBodyReadSize);
    if (n < 0) return Rejection{400, "could not read request body"};
    if (n == 0) return Rejection{400, "truncated request body"};
    buf.resize(old + static_cast<size_t>(n));
    if (buf.size() - body_start > kBodyLimit) return Rejection{413, "request body is too large"};
  }
  head.request.body = buf.substr(body_start, static_cast<size_t>(head.content_length));
  return std::move(head.request);
}

void write_response(int fd, const HttpResponse& response) {
  send_all(fd, response_head(response));
  send_all(fd, response.body);
}

void linger_close(int fd) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMaxDrain = kBodyLimit + kHeadLimit;
  if (::shutdown(fd, SHUT_WR) != 0) return;
  timeval tv{};
  tv.tv_usec = 200000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
  const auto deadline = Clock::now() + kLinger;
  char sink[8192];
  size_t drained = 0;
  while (drained < kMaxDrain && Clock::now() < deadline) {
    const ssize_t n = recv_some(fd, sink, sizeof sink);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return;
    }
    drained += static_cast<size_t>(n);
  }
}

}  // namespace lirn::gateway
