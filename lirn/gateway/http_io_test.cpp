/*
 * Tests reading a request and writing an answer over real sockets. Unix socket pairs serve the
 * reading and writing tests, and a loopback TCP connection serves ClientWatch, since on TCP a
 * close and a half-close differ only once data is written. Reads use deadlines of about a second,
 * so a read that waits wrongly fails the test quickly instead of hanging. Writers that could block
 * run on their own threads, with a stop flag or a close of the server end before they are joined.
 */
#include "lirn/gateway/http_io.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::gateway {
namespace {

using namespace std::chrono_literals;

// A connected pair: the server end reads by short deadlines, the test writes the client end.
struct Pair {
  fs::Fd server, client;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = fs::Fd(fds[0]);
    client = fs::Fd(fds[1]);
  }
  void send(std::string_view data) const {
    // The send blocks until the whole string fits in the socket buffer, so a large body can only
    // be sent on a thread while the server end reads.
    ASSERT_EQ(::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // After SHUT_WR, the server end's recv returns 0 once the bytes already sent are read.
  void half_close() const { ::shutdown(client.get(), SHUT_WR); }
  std::variant<HttpRequest, Rejection> read() const { return read_request(server.get(), IoClock::now() + 1s, 1s); }
};

Rejection rejection(const std::variant<HttpRequest, Rejection>& r) {
  // An accepted request maps to status 0, so it compares unequal to any expected rejection and
  // still prints readably.
  return std::holds_alternative<Rejection>(r) ? std::get<Rejection>(r) : Rejection{0, "accepted"};
}

TEST(ReadRequest, BodyOfContentLengthBytesExtraIgnored) {
  Pair p;
  // Content-Length 5 takes "hello"; read_body cuts its buffer to the declared length, so "EXTRA"
  // is dropped.
  p.send("POST /v1/pair HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloEXTRA");
  const auto r = p.read();
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(r));
  EXPECT_EQ(std::get<HttpRequest>(r).body, "hello");
}

TEST(ReadRequest, BodyArrivingInPieces) {
  Pair p;
  std::thread writer([&] {
    // The 20000-byte body arrives in four sends of 5000 bytes, and read_body gathers it in reads
    // of up to 8192 bytes.
    p.send("POST /mcp HTTP/1.1\r\nHost: a\r\nContent-Length: 20000\r\n\r\n");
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
    // read_head reports any end of stream as "empty request", even after a partial request line.
    EXPECT_EQ(rejection(p.read()), (Rejection{400, "empty request"}));
  }
  {
    Pair p;
    // Only 3 of the 10 declared body bytes come before the end of stream.
    p.send("POST /v1/pair HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    p.half_close();
    EXPECT_EQ(rejection(p.read()), (Rejection{400, "truncated request body"}));
  }
}

TEST(ReadRequest, SilentClientTimesOut) {
  Pair p;
  p.send("GET /v1/health HTTP/1.1\n\n");  // bare line feeds never end the head
  // find_head_end looks only for CRLF CRLF, so the read waits until the one-second deadline.
  EXPECT_EQ(rejection(p.read()), (Rejection{400, "could not read request"}));
  Pair q;
  // The body is short and the stream stays open, so the body deadline ends the read.
  q.send("POST /v1/pair HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(rejection(q.read()), (Rejection{400, "could not read request body"}));
}

TEST(ReadRequest, SizeLimits) {
  {
    Pair p;
    // 40000 bytes with no terminator pass kHeadLimit (32768), so the head is refused with 431
    // before the whole of it is read.
    std::thread writer([&] { p.send(std::string(40000, 'a')); });
    EXPECT_EQ(rejection(p.read()), (Rejection{431, "request headers are too large"}));
    // The reader has stopped, so the server end is closed before the join; a writer still blocked
    // in send then returns.
    p.server = fs::Fd();
    writer.join();
  }
  {
    // The read that completes the body brings bytes past the limit: refused all the same.
    Pair p;
    std::thread writer([&] {
      p.send("POST /mcp HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n");
      const std::string chunk(65536, 'b');
      for (size_t sent = 0; sent < kBodyLimit; sent += chunk.size()) {
        // The last chunk is cut to 65526 bytes, so the body sent here totals 2097142, 10 short of
        // the limit.
        p.send(std::string_view(chunk).substr(0, std::min(chunk.size(), kBodyLimit - 10 - sent)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The sleep lets the reader drain what came before, so the read that completes the body also
      // brings these 100 extra bytes: 2097252 in all, past kBodyLimit, hence 413.
      p.send(std::string(110, 'c'));
    });
    EXPECT_EQ(rejection(p.read()), (Rejection{413, "request body is too large"}));
    p.server = fs::Fd();
    writer.join();
  }
}

TEST(ReadRequest, TheDeadlineHoldsForTheWholeHeadAndBody) {
  // One byte every 100 ms never lets a single read wait long; the deadline ends it all the same.
  {
    Pair p;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      // At 100 ms per byte this head of over 120 bytes would take more than 12 seconds; only the
      // 500 ms deadline ends the read.
      const std::string head = "GET /v1/health HTTP/1.1\r\nX-Slow: " + std::string(100, 'x');
      for (size_t i = 0; i < head.size() && !stop; ++i) {
        if (::send(p.client.get(), &head[i], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto began = IoClock::now();
    const auto r = read_head(p.server.get(), began + 500ms);
    const auto took = IoClock::now() - began;
    // The stop flag ends the trickle early instead of letting it send the rest.
    stop = true;
    trickle.join();
    ASSERT_TRUE(std::holds_alternative<Rejection>(r));
    EXPECT_EQ(std::get<Rejection>(r), (Rejection{400, "could not read request"}));
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 1500ms);
  }
  {
    Pair p;
    p.send("POST /mcp HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n");
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (int i = 0; i < 100 && !stop; ++i) {
        if (::send(p.client.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    // The head is read on its own, so only the body's read is timed.
    auto head = read_head(p.server.get(), IoClock::now() + 1s);
    ASSERT_TRUE(std::holds_alternative<HeadRead>(head));
    const auto began = IoClock::now();
    const auto rejection = read_body(p.server.get(), std::get<HeadRead>(head), kBodyLimit, began + 500ms);
    const auto took = IoClock::now() - began;
    stop = true;
    trickle.join();
    EXPECT_EQ(rejection, (Rejection{400, "could not read request body"}));
    EXPECT_LT(took, 1500ms);
  }
}

// The hook by which a connection becomes one that may be pushed out: never for a head
// that is whole at the first read, once for a head that comes in pieces.
TEST(ReadHead, TellsOnceWhenItWaitsForMoreOfTheHead) {
  {
    Pair p;
    // The whole head arrives in one send, so the first read finds its end without waiting; the
    // trailing bytes stay in rest.
    p.send("GET /v1/health HTTP/1.1\r\nHost: a\r\n\r\nand a body the head reader leaves alone");
    int waits = 0;
    const auto r = read_head(p.server.get(), IoClock::now() + 1s, [&] { ++waits; });
    EXPECT_TRUE(std::holds_alternative<HeadRead>(r));
    EXPECT_EQ(waits, 0);
  }
  {
    Pair p;
    p.send("GET /v1/health HTTP/1.1\r\nHost: a\r\n");
    int waits = 0;
    std::thread rest([&] {
      for (const char* piece : {"X-A: 1\r\n", "X-B: 2\r\n", "\r\n"}) {
        std::this_thread::sleep_for(50ms);
        p.send(piece);
      }
    });
    // The head comes in three more pieces and the read waits more than once, but recv_by clears
    // the hook at its first call, so it runs exactly once.
    const auto r = read_head(p.server.get(), IoClock::now() + 2s, [&] { ++waits; });
    rest.join();
    ASSERT_TRUE(std::holds_alternative<HeadRead>(r));
    // Host, X-A and X-B.
    EXPECT_EQ(std::get<HeadRead>(r).head.request.headers.size(), 3u);
    EXPECT_EQ(waits, 1);
  }
}

TEST(ReadRequest, EachRouteHasItsBodyLimit) {
  Pair p;
  // 2048 is within kBodyLimit, so parse_head accepts it, and read_body's smaller kPairBodyLimit of
  // 1024 refuses it.
  p.send("POST /v1/pair HTTP/1.1\r\nHost: a\r\nContent-Length: 2048\r\n\r\n");
  auto head = read_head(p.server.get(), IoClock::now() + 1s);
  ASSERT_TRUE(std::holds_alternative<HeadRead>(head));
  // Refused from the declared length: not one body byte is waited for.
  EXPECT_EQ(read_body(p.server.get(), std::get<HeadRead>(head), kPairBodyLimit, IoClock::now() + 1s),
            (Rejection{413, "request body is too large"}));
}

TEST(WriteResponse, HeadThenBody) {
  Pair p;
  write_response(p.server.get(), HttpResponse::error(404, "not found"), IoClock::now() + 1s);
  // Closing the server end makes the client's recv loop stop at end of stream.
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
  // With the client end closed, the send of the 1 MiB answer fails, and MSG_NOSIGNAL turns that
  // into an error instead of a signal.
  EXPECT_THROW(write_response(p.server.get(), HttpResponse::json(200, Json{{"x", std::string(1 << 20, 'x')}}),
                              IoClock::now() + 1s),
               Error);
}

TEST(WriteResponse, AClientThatDoesNotReadMeetsTheDeadline) {
  Pair p;
  // 8 MiB is more than the socket buffers hold, so with nobody reading, send keeps returning
  // EAGAIN until the 300 ms deadline.
  const HttpResponse large = HttpResponse::json(200, Json{{"x", std::string(8 << 20, 'x')}});
  const auto began = IoClock::now();
  EXPECT_THROW(write_response(p.server.get(), large, began + 300ms), Error);
  const auto took = IoClock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(WriteResponse, HeadOnlyForHead) {
  Pair p;
  write_response(p.server.get(), HttpResponse::error(404, "not found"), IoClock::now() + 1s, /*head_only=*/true);
  p.server = fs::Fd();
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(p.client.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  // Content-Length still gives the size of the 21-byte body that HEAD leaves out.
  EXPECT_TRUE(got.ends_with("Content-Length: 21\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
                            "Cache-Control: no-store\r\n\r\n"))
      << got;
}

// A loopback TCP connection: a peer's close and half-close look alike on TCP until
// something is written, unlike on a socket pair.
struct TcpPair {
  fs::Fd server, client;
  TcpPair() {
    fs::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The zeroed port lets the kernel choose one; getsockname reads it back for the connect.
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    client = fs::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    // The connect has completed against the backlog of 1, so accept returns at once.
    server = fs::Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(server);
  }
};

// Asked as a read budget asks, every 10 ms for a while: whether the watch ever says gone.
bool seen_gone(ClientWatch& watch) {
  // About 300 ms of checks, 10 ms apart.
  for (int i = 0; i < 30; ++i) {
    if (watch.gone()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ClientWatch, GoneOnlyWhenNobodyCanRead) {
  struct Case {
    const char* client;
    void (*act)(TcpPair&);
    bool gone;
    size_t written_early;  // bytes of the answer the watch wrote to find out
  };
  // Only a FIN makes the watch write its 9-byte probe; a closed socket answers the probe with a
  // reset, and a reset seen before any probe is gone with nothing written.
  const Case cases[] = {
      {"waits", [](TcpPair&) {}, false, 0},
      {"sends more", [](TcpPair& p) { ASSERT_EQ(::send(p.client.get(), "more", 4, MSG_NOSIGNAL), 4); }, false, 0},
      {"half-closes and waits", [](TcpPair& p) { ::shutdown(p.client.get(), SHUT_WR); }, false, kAnswerStart.size()},
      {"closes its socket", [](TcpPair& p) { p.client = fs::Fd(); }, true, kAnswerStart.size()},
      {"resets",
       [](TcpPair& p) {
         // A linger of zero seconds makes the close send a reset instead of a FIN.
         const linger abort{1, 0};
         ::setsockopt(p.client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         p.client = fs::Fd();
       },
       true, 0},
  };
  const HttpResponse answer = HttpResponse::json(200, Json{{"sessions", Json::array()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a client that ") + c.client);
    TcpPair p;
    ClientWatch watch(p.server.get());
    // Before the client acts, poll finds nothing, so the watch neither writes nor says gone.
    EXPECT_FALSE(watch.gone());
    c.act(p);
    // The pause lets a FIN or reset reach the server end before the checks begin.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seen_gone(watch), c.gone);
    EXPECT_EQ(watch.answer_sent(), c.written_early);
    if (c.gone) continue;
    // A client still there gets the whole answer once, whatever was written early.
    write_response(p.server.get(), answer, IoClock::now() + 1s, /*head_only=*/false, watch.answer_sent());
    p.server = fs::Fd();
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(p.client.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, response_head(answer) + answer.body);
  }
}

}  // namespace
}  // namespace lirn::gateway
