#include "lirn/gateway/http_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::gateway {
namespace {

// A connected pair: the server end reads with a short time-out, the test writes the client end.
struct Pair {
  fs::Fd server, client;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = fs::Fd(fds[0]);
    client = fs::Fd(fds[1]);
    set_io_timeouts(server.get(), 1);
  }
  void send(std::string_view data) const {
    ASSERT_EQ(::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  void half_close() const { ::shutdown(client.get(), SHUT_WR); }
  std::variant<HttpRequest, Rejection> read() const { return read_request(server.get()); }
};

Rejection rejection(const std::variant<HttpRequest, Rejection>& r) {
  return std::holds_alternative<Rejection>(r) ? std::get<Rejection>(r) : Rejection{0, "accepted"};
}

TEST(ReadRequest, BodyOfContentLengthBytesExtraIgnored) {
  Pair p;
  p.send("POST /v1/pair HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA");
  const auto r = p.read();
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(r));
  EXPECT_EQ(std::get<HttpRequest>(r).body, "hello");
}

TEST(ReadRequest, BodyArrivingInPieces) {
  Pair p;
  std::thread writer([&] {
    p.send("POST /mcp HTTP/1.1\r\nContent-Length: 20000\r\n\r\n");
    for (int i = 0; i < 4; ++i) p.send(std::string(5000, 'x'));
  });
  const auto r = p.read();
  writer.join();
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(r));
  EXPECT_EQ(std::get<HttpRequest>(r).body.size(), 20000u);
}

TEST(ReadRequest, ClientEndsEarly) {
  {
    Pair p;
    p.half_close();
    EXPECT_EQ(rejection(p.read()), (Rejection{400, "empty request"}));
  }
  {
    Pair p;
    p.send("GET /v1/health HTTP/1.1\r\n");
    p.half_close();
    EXPECT_EQ(rejection(p.read()), (Rejection{400, "empty request"}));
  }
  {
    Pair p;
    p.send("POST /v1/pair HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    p.half_close();
    EXPECT_EQ(rejection(p.read()), (Rejection{400, "truncated request body"}));
  }
}

TEST(ReadRequest, SilentClientTimesOut) {
  Pair p;
  p.send("GET /v1/health HTTP/1.1\n\n");  // bare line feeds never end the head
  EXPECT_EQ(rejection(p.read()), (Rejection{400, "could not read request"}));
  Pair q;
  q.send("POST /v1/pair HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(rejection(q.read()), (Rejection{400, "could not read request body"}));
}

TEST(ReadRequest, SizeLimits) {
  {
    Pair p;
    std::thread writer([&] { p.send(std::string(40000, 'a')); });
    EXPECT_EQ(rejection(p.read()), (Rejection{431, "request headers are too large"}));
    p.server = fs::Fd();
    writer.join();
  }
  {
    // The read that completes the body brings bytes past the limit: refused all the same.
    Pair p;
    std::thread writer([&] {
      p.send("POST /mcp HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n");
      const std::string chunk(65536, 'b');
      for (size_t sent = 0; sent < kBodyLimit; sent += chunk.size()) {
        p.send(std::string_view(chunk).substr(0, std::min(chunk.size(), kBodyLimit - 10 - sent)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      p.send(std::string(110, 'c'));
    });
    EXPECT_EQ(rejection(p.read()), (Rejection{413, "request body is too large"}));
    p.server = fs::Fd();
    writer.join();
  }
}

TEST(WriteResponse, HeadThenBody) {
  Pair p;
  write_response(p.server.get(), HttpResponse::error(404, "not found"));
  p.server = fs::Fd();
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(p.client.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"error\":\"not found\"}")) << got;
}

TEST(WriteResponse, PeerGoneIsAnError) {
  Pair p;
  p.client = fs::Fd();
  EXPECT_THROW(write_response(p.server.get(), HttpResponse::json(200, Json{{"x", std::string(1 << 20, 'x')}})),
               Error);
}

}  // namespace
}  // namespace lirn::gateway
