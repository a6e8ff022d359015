#pragma once

#include <variant>

#include "lirn/gateway/http.hpp"
#include "lirn/gateway/http_parse.hpp"

// Reading one request from, and writing one answer to, a connected blocking socket.
namespace lirn::gateway {

// Sets the per-operation read and write time-outs; throws lirn::Error on failure.
void set_io_timeouts(int fd, int seconds);

// Reads the head and the body within the limits. Every fault of the request itself
// (including a read error or time-out) is a Rejection; this never throws for them.
std::variant<HttpRequest, Rejection> read_request(int fd);

// Writes the head, then the body; throws lirn::Error when a write fails or times out.
void write_response(int fd, const HttpResponse& response);

// After the answer: stops sending and discards what the client still sends, briefly,
// so that closing does not reset the connection before the client has read the answer.
void linger_close(int fd);

}  // namespace lirn::gateway
