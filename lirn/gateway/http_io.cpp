#include "lirn/gateway/http_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lirn/util/error.hpp"

namespace lirn::gateway {
namespace {

// Milliseconds left until the deadline, rounded up, for poll; 0 once it has passed.
int remaining_ms(IoClock::time_point deadline) {
  const auto left = deadline - IoClock::now();
  if (left <= IoClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

enum class Wait { Ready, Deadline, Failed };

// Waits until the socket is ready for `events` or the deadline passes.
Wait wait_for(int fd, short events, IoClock::time_point deadline) {
  while (true) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) return Wait::Deadline;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return Wait::Ready;  // errors and hang-ups show in the next recv or send
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

// One read by the deadline: bytes read, 0 at end of stream, -1 on error or deadline.
// `before_wait`, when set, is called and cleared before the first wait.
ssize_t recv_by(int fd, char* buf, size_t len, IoClock::time_point deadline,
                std::function<void()>* before_wait = nullptr) {
  while (true) {
    const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (before_wait != nullptr && *before_wait) std::exchange(*before_wait, nullptr)();
    if (wait_for(fd, POLLIN, deadline) != Wait::Ready) return -1;
  }
}

}  // namespace

std::variant<HeadRead, Rejection> read_head(int fd, IoClock::time_point deadline, std::function<void()> on_wait) {
  std::string buf;
  HeadEnd end{};
  while (true) {
    const size_t old = buf.size();
    buf.resize(old + kHeadReadSize);
    const ssize_t n = recv_by(fd, buf.data() + old, kHeadReadSize, deadline, &on_wait);
    if (n < 0) return Rejection{400, "could not read request"};
    if (n == 0) return Rejection{400, "empty request"};
    buf.resize(old + static_cast<size_t>(n));
    end = find_head_end(buf, old);
    if (end.state == HeadEnd::State::TooLarge) return Rejection{431, "request headers are too large"};
    if (end.state == HeadEnd::State::Found) break;
  }
  auto parsed = parse_head(std::string_view(buf).substr(0, end.head_len));
  if (auto* rejection = std::get_if<Rejection>(&parsed)) return *rejection;
  return HeadRead{std::move(std::get<ParsedHead>(parsed)), buf.substr(end.head_len + 4)};
}

std::optional<Rejection> read_body(int fd, HeadRead& read, size_t limit, IoClock::time_point deadline,
                                   std::function<void()> on_wait) {
  const auto need = static_cast<size_t>(read.head.content_length);
  if (need > limit) return Rejection{413, "request body is too large"};
  std::string& buf = read.rest;
  if (buf.size() > limit) return Rejection{413, "request body is too large"};
  // Room for the whole body at once, and for the last read, which may bring bytes past
  // it: grown by doubling, a 2 MiB body would hold up to twice that, and both the old
  // and the new buffer while it is copied.
  buf.reserve(need + kBodyReadSize);
  while (buf.size() < need) {
    const size_t old = buf.size();
    buf.resize(old + kBodyReadSize);
    const ssize_t n = recv_by(fd, buf.data() + old, kBodyReadSize, deadline, &on_wait);
    if (n < 0) return Rejection{400, "could not read request body"};
    if (n == 0) return Rejection{400, "truncated request body"};
    buf.resize(old + static_cast<size_t>(n));
    if (buf.size() > limit) return Rejection{413, "request body is too large"};
  }
  buf.resize(need);
  read.head.request.body = std::move(buf);
  buf.clear();
  return std::nullopt;
}

std::variant<HttpRequest, Rejection> read_request(int fd, IoClock::time_point head_deadline,
                                                  IoClock::duration body_time) {
  auto head = read_head(fd, head_deadline);
  if (auto* rejection = std::get_if<Rejection>(&head)) return *rejection;
  auto& read = std::get<HeadRead>(head);
  if (auto rejection = read_body(fd, read, kBodyLimit, IoClock::now() + body_time)) return *rejection;
  return std::move(read.head.request);
}

void write_all(int fd, std::string_view data, IoClock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const Wait w = wait_for(fd, POLLOUT, deadline);
      if (w == Wait::Ready) continue;
      if (w == Wait::Deadline) throw Error("could not write response: the client reads too slowly");
      throw Error(fmt::format("could not write response: {}", std::strerror(errno)));
    }
    throw Error(fmt::format("could not write response: {}", std::strerror(err)));
  }
}

void write_response(int fd, const HttpResponse& response, IoClock::time_point deadline, bool head_only,
                    size_t already_sent) {
  const std::string head = response_head(response);
  write_all(fd, std::string_view(head).substr(std::min(already_sent, head.size())), deadline);
  if (!head_only) write_all(fd, response.body, deadline);
}

bool ClientWatch::gone() {
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  // A reset: the client's socket is gone (or the connection is shut both ways).
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  if ((p.revents & POLLRDHUP) == 0 || probed_) return false;
  probed_ = true;
  const ssize_t n = ::send(fd_, kAnswerStart.data(), kAnswerStart.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    sent_ = static_cast<size_t>(n);
    return false;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    probed_ = false;  // says nothing: try again at the next check
    return false;
  }
  return true;  // the write failed: nobody reads
}

}  // namespace lirn::gateway
