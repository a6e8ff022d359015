#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "lirn/gateway/http.hpp"
#include "lirn/gateway/http_parse.hpp"

// Reading one request from, and writing one answer to, a connected socket. Every read
// and write waits at most until a deadline on the monotonic clock, whatever the client
// sends in between: a client that trickles one byte at a time cannot hold a connection
// longer than its deadline.
namespace lirn::gateway {

using IoClock = std::chrono::steady_clock;

// A head read and parsed, with the bytes that came after it (the start of the body).
struct HeadRead {
  ParsedHead head;
  std::string rest;
};

// Reads the head within the head limit, by the deadline. Every fault of the request
// itself (including a read error or the deadline) is a Rejection; this never throws.
// `on_wait`, when set, is called once, when the head is incomplete and the read first
// has to wait for more of it (never for a head that had arrived whole).
std::variant<HeadRead, Rejection> read_head(int fd, IoClock::time_point deadline,
                                            std::function<void()> on_wait = nullptr);

// Reads the rest of the body of Content-Length bytes by the deadline, refusing more
// than `limit` bytes after the head; on success the body is in read.head.request.
// `on_wait` as for read_head: called once, when the read first has to wait.
std::optional<Rejection> read_body(int fd, HeadRead& read, size_t limit, IoClock::time_point deadline,
                                   std::function<void()> on_wait = nullptr);

// Both, with the body limit of the largest route: the request, or why it is refused.
std::variant<HttpRequest, Rejection> read_request(int fd, IoClock::time_point head_deadline,
                                                  IoClock::duration body_time);

// Writes the head, then the body unless `head_only` (the answer to HEAD); throws
// lirn::Error when a write fails or the deadline passes. The first `already_sent` bytes
// of the head are left out: a ClientWatch wrote them.
void write_response(int fd, const HttpResponse& response, IoClock::time_point deadline, bool head_only = false,
                    size_t already_sent = 0);

// Writes raw bytes by the deadline; throws lirn::Error as write_response does.
void write_all(int fd, std::string_view data, IoClock::time_point deadline);

// Whether the client of a connection is gone while its answer is being prepared, so
// that costly work for nobody can stop. The end of the client's sending side alone
// does not say so: a client may shut it down after its request and wait for the answer
// (`nc -N`, some HTTP/1.0 clients), and on TCP that sends the same FIN as a socket
// closed whole. Only data sent tells them apart (a closed socket answers it with a
// reset). So once the FIN has come, the watch writes, once, the first bytes that every
// answer starts with, and from then on a reset, a hang-up or a failed write is gone
// (a client that half-closed, read those bytes and closed later is not seen: its reads
// run to the end of their budget). Not thread-safe; does not own the descriptor.
class ClientWatch {
 public:
  explicit ClientWatch(int fd) : fd_(fd) {}
  // Does not wait.
  bool gone();
  // How many bytes of the answer's head were written; write_response leaves them out.
  size_t answer_sent() const { return sent_; }

 private:
  int fd_;
  size_t sent_ = 0;
  bool probed_ = false;
};

}  // namespace lirn::gateway
