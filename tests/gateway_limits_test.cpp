// The gateway under hostile clients: its server started in this process on a real
// loopback socket, with the time-outs and limits made small through the ServerLimits
// the test passes in, so that each limit shows within a second or two.
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>

#include "gateway_e2e_harness.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/gateway/server.hpp"
#include "lirn/gateway/service.hpp"
#include "tests/support/e2e_slow_search.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace gw = lirn::gateway;

constexpr const char* kToken = "limits-test-token";

// Small limits: every test sets what it looks at.
gw::ServerLimits small_limits() {
  gw::ServerLimits limits;
  limits.head_time = 2s;
  limits.body_time = 2s;
  limits.write_time = 2s;
  limits.read_time = 10s;
  limits.max_connections = 16;
  limits.linger = 500ms;
  limits.log_interval = 200ms;
  return limits;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

// The gateway's server over the fixture index, in this process, on a free port.
class LocalGateway {
 public:
  explicit LocalGateway(gw::ServerLimits limits = small_limits(), bool check_host = true) {
    ::setenv("HOME", index_.home.c_str(), 1);
    auto store = lirn::Store::open(index_.db);
    gw::PairingState pairing;
    pairing.code = kCode;
    pairing.code_expires = gw::Clock::now() + gw::kCodeLifetime;
    pairing.tokens[kToken] = gw::Clock::now() + gw::kTokenLifetime;
    auto roster = lirn::create_adapter_roster_for(*store);
    service_ = std::make_shared<gw::GatewayService>(
        store, std::vector<std::string>{}, gw::GatewayRoster{lirn::tools::McpServer(std::move(roster.adapters), store)},
        std::move(pairing));

    fs::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener.get(), SOMAXCONN), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);

    gw::ConnectionSettings settings;
    settings.limits = limits;
    if (check_host) {
      gw::GatewayConfig config;
      config.bind = *gw::SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
      settings.allowed_hosts = gw::allowed_hosts_for(config);
    }
    server_ = std::make_unique<gw::Server>(std::move(listener), service_, std::move(settings));
    thread_ = std::thread([this] { server_->run(); });
  }
  ~LocalGateway() {
    server_->stop();
    thread_.join();
    server_.reset();
  }

  const IndexFixture& index() const { return index_; }
  gw::Server& server() { return *server_; }
  uint16_t port() const { return port_; }
  std::vector<std::string> auth() const { return {std::string("Authorization: Bearer ") + kToken}; }
  Reply send(std::string_view raw) const { return exchange(port_, raw); }
  Reply get(std::string_view path) const { return send(make_request("GET", path, std::nullopt, auth())); }
  Reply post(std::string_view path, std::string_view body) const {
    return send(make_request("POST", path, body, auth()));
  }
  // Waits until the server serves `n` connections (their slots taken).
  bool wait_active(size_t n, std::chrono::milliseconds limit = 5s) const {
    return wait_until([&] { return server_->active() == n; }, limit);
  }
  // Waits until `n` connections wait for more of their heads.
  bool wait_awaiting(size_t n, std::chrono::milliseconds limit = 5s) const {
    return wait_until([&] { return server_->awaiting_head() == n; }, limit);
  }

 private:
  IndexFixture index_;
  std::shared_ptr<gw::GatewayService> service_;
  uint16_t port_ = 0;
  std::unique_ptr<gw::Server> server_;
  std::thread thread_;
};

// Reads one answer: the head, then Content-Length bytes; never waits for the close.
Reply read_answer(int fd) {
  std::string raw;
  char buf[4096];
  size_t want = std::string::npos;
  while (raw.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    const size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      const Reply head = parse_reply(raw.substr(0, end + 4));
      want = end + 4 + std::stoul(head.headers.contains("content-length") ? head.headers.at("content-length") : "0");
    }
  }
  return parse_reply(raw);
}

// --- Time limits --------------------------------------------------------------------

TEST(GatewayLimits, ATricklingHeadIsClosedAtTheHeadDeadline) {
  auto limits = small_limits();
  limits.head_time = 1500ms;
  LocalGateway gw(limits);
  fs::Fd c = connect_to(gw.port());
  const auto began = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /v1/health HTTP/1.1\r\nX-Slow: " + std::string(100, 'x');
    for (size_t i = 0; i < head.size() && !stop; ++i) {
      if (::send(c.get(), &head[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(500ms);
    }
  });
  const Reply r = read_answer(c.get());
  const auto waited = Clock::now() - began;
  stop = true;
  trickle.join();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "could not read request");
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 3s) << "each byte restarted a time-out";
}

TEST(GatewayLimits, ATricklingBodyIsClosedAtTheBodyDeadline) {
  auto limits = small_limits();
  limits.body_time = 1s;
  LocalGateway gw(limits);
  fs::Fd c = connect_to(gw.port());
  const std::string head = make_request("POST", "/v1/sessions/search", std::nullopt, gw.auth());
  // The head's empty line is replaced by a Content-Length and the empty line.
  send_all(c.get(), head.substr(0, head.size() - 2) + "Content-Length: 100\r\n\r\n");
  const auto began = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      if (::send(c.get(), " ", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(300ms);
    }
  });
  const Reply r = read_answer(c.get());
  const auto waited = Clock::now() - began;
  stop = true;
  trickle.join();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "could not read request body");
  EXPECT_LT(waited, 2500ms);
}

// --- Connection slots ---------------------------------------------------------------

// Whether something (an answer, the close) waits to be read on a client socket.
bool readable(int fd, std::chrono::milliseconds wait = 0ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// A client that has sent only the start of its head: it waits for the end of its head.
fs::Fd start_dripper(uint16_t port) {
  fs::Fd c = connect_to(port);
  send_all(c.get(), "GET /v1/health HTTP/1.1\r\nX-Slow: ");
  return c;
}

// A search past its head whose body is still to be sent.
class Upload {
 public:
  explicit Upload(const LocalGateway& gw) : fd_(start_upload(gw.port(), kToken, body_.size())) {
    EXPECT_TRUE(fd_) << "the head of an upload was not read";
  }
  int fd() const { return fd_.get(); }
  // Sends the body and reads the answer.
  Reply finish() {
    send_all(fd_.get(), body_);
    return read_answer(fd_.get());
  }

 private:
  const std::string body_ = lirn::dump_json(Json{{"query", "zebra"}});
  fs::Fd fd_;
};

// Clients that send a head a byte at a time and, once closed, connect again after a
// pause between `pause` and twice that, each on its own thread, until destroyed. They
// start within `pause` of each other.
class Drippers {
 public:
  Drippers(uint16_t port, size_t count, std::chrono::milliseconds pause) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, pause, i] {
        std::mt19937 rng(static_cast<unsigned>(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % pause.count()));
        while (!stop_) {
          fs::Fd c = connect_to(port);
          if (c && send_all(c.get(), "GET /v1/health HTTP/1.1\r\nX-Slow: ")) {
            while (!stop_ && !readable(c.get(), 50ms)) {
              if (!send_all(c.get(), "x")) break;
            }
            if (readable(c.get()) && parse_reply(read_to_end(c.get())).status == 408) ++evicted_;
          }
          std::this_thread::sleep_for(pause + std::chrono::milliseconds(rng() % pause.count()));
        }
      });
    }
  }
  ~Drippers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // How many times one of them was pushed out with a 408.
  int evicted() const { return evicted_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> evicted_{0};
  std::vector<std::thread> threads_;
};

TEST(GatewayLimits, DrippedHeadsMakeRoomForARealClient) {
  auto limits = small_limits();
  limits.max_connections = 4;
  limits.head_time = 10s;  // longer than the test: the head deadline frees no slot here
  LocalGateway gw(limits);
  std::vector<fs::Fd> drippers;
  for (int i = 0; i < 4; ++i) {
    drippers.push_back(start_dripper(gw.port()));
    ASSERT_TRUE(gw.wait_awaiting(static_cast<size_t>(i) + 1));  // waiting in this order
  }
  // Each request pushes out the dripper that has waited longest, and only that one.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(gw.get("/v1/health").status, 200) << i;
    const Reply pushed = parse_reply(read_to_end(drippers[i].get()));
    EXPECT_EQ(pushed.status, 408) << i;
    EXPECT_EQ(pushed.reason, "Request Timeout");
    EXPECT_EQ(pushed.header("connection"), "close");
    EXPECT_EQ(pushed.error(), "request head took too long; the connection made room for another");
    for (size_t later = i + 1; later < 4; ++later) EXPECT_FALSE(readable(drippers[later].get())) << later;
    drippers.push_back(start_dripper(gw.port()));  // the slot the answered client left
    ASSERT_TRUE(gw.wait_awaiting(4));
  }

  // Twice as many drippers as slots, each back soon after it is closed: they push each
  // other out all the time. (Their pauses differ: a burst of as many newcomers as there
  // are slots, all within the moment before the client's thread has read its head,
  // would push the client out too; with 4 slots that would make the test a lottery.)
  drippers.clear();
  {
    Drippers storm(gw.port(), 8, 50ms);
    ASSERT_TRUE(gw.wait_awaiting(4));
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(gw.get("/v1/health").status, 200) << i;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(storm.evicted(), 0);
  }
  // Every slot and every place among the pushed-out comes back.
  EXPECT_TRUE(gw.wait_active(0));
  const auto deadline = Clock::now() + 2s;
  while (gw.server().closing() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gw.server().closing(), 0u);
}

TEST(GatewayLimits, AConnectionPastItsHeadIsNeverPushedOut) {
  auto limits = small_limits();
  limits.max_connections = 4;
  limits.head_time = 10s;
  limits.body_time = 10s;
  LocalGateway gw(limits);
  Upload first(gw), second(gw);
  std::vector<fs::Fd> drippers;
  for (int i = 0; i < 2; ++i) drippers.push_back(start_dripper(gw.port()));
  ASSERT_TRUE(gw.wait_awaiting(2));
  // The uploads came first, yet every newcomer pushes out a dripper.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(gw.get("/v1/health").status, 200) << i;
    drippers.push_back(start_dripper(gw.port()));
    ASSERT_TRUE(gw.wait_awaiting(2));
  }
  for (Upload* upload : {&first, &second}) {
    EXPECT_FALSE(readable(upload->fd())) << "an upload was answered before its body";
    const Reply r = upload->finish();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["sessions"][0]["key"], "claude-code:beta");
  }
}

// What a client reads after its request, the interim 100 Continue it asked for left out.
Reply final_answer(int fd) {
  constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string raw = read_to_end(fd);
  if (raw.starts_with(kInterim)) raw.erase(0, kInterim.size());
  return parse_reply(std::move(raw));
}

// A pairing request needs no token: one whose small body trickles in is pushed out as
// a trickling head is, whether or not it was sent 100 Continue first, while an upload
// with a token keeps its slot.
TEST(GatewayLimits, TrickledPairingBodiesMakeRoomForARealClient) {
  for (const bool expect_continue : {false, true}) {
    SCOPED_TRACE(expect_continue ? "with Expect: 100-continue" : "without Expect");
    auto limits = small_limits();
    limits.max_connections = 4;
    limits.head_time = 10s;
    limits.body_time = 10s;
    LocalGateway gw(limits);
    Upload upload(gw);
    const auto start_pairing = [&] {
      fs::Fd c = connect_to(gw.port());
      send_all(c.get(), std::string("POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n") +
                            (expect_continue ? "Expect: 100-continue\r\n" : "") + "Content-Length: 100\r\n\r\n");
      if (expect_continue) {
        char interim[25];
        EXPECT_EQ(::recv(c.get(), interim, sizeof interim, MSG_WAITALL), 25);
        EXPECT_EQ(std::string_view(interim, sizeof interim), "HTTP/1.1 100 Continue\r\n\r\n");
      }
      send_all(c.get(), "{\"co");
      return c;
    };
    std::vector<fs::Fd> pairings;
    for (size_t i = 0; i < 3; ++i) {
      pairings.push_back(start_pairing());
      ASSERT_TRUE(gw.wait_awaiting(i + 1));
    }
    // Each request pushes out the pairing that has waited longest; another takes the
    // slot it left, so that every slot is taken again.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(gw.get("/v1/health").status, 200) << i;
      EXPECT_EQ(final_answer(pairings[i].get()).status, 408) << i;
      pairings.push_back(start_pairing());
      ASSERT_TRUE(gw.wait_awaiting(3));
    }
    EXPECT_FALSE(readable(upload.fd())) << "the upload was answered before its body";
    EXPECT_EQ(upload.finish().status, 200);
    // A pairing request that arrives whole is served as ever.
    const Reply paired = gw.send(make_request("POST", "/v1/pair", R"({"code":"wrong-code-123"})", {}));
    EXPECT_NE(paired.status, 408);
    EXPECT_NE(paired.status, 0);
  }
}

TEST(GatewayLimits, OneConnectionOverBusySlotsGetsAShort503) {
  auto limits = small_limits();
  limits.max_connections = 4;
  limits.body_time = 10s;
  LocalGateway gw(limits);
  std::vector<std::unique_ptr<Upload>> uploads;
  for (int i = 0; i < 4; ++i) uploads.push_back(std::make_unique<Upload>(gw));
  ASSERT_TRUE(gw.wait_active(4));
  fs::Fd extra = connect_to(gw.port());
  send_all(extra.get(), make_request("GET", "/v1/health", std::nullopt, gw.auth()));
  const Reply refused = parse_reply(read_to_end(extra.get()));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.reason, "Service Unavailable");
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_EQ(refused.error(), "too many open connections; retry shortly");
  // A burst of refusals: each is answered, not reset.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(gw.get("/v1/health").status, 503) << i;
  }
  for (auto& upload : uploads) EXPECT_EQ(upload->finish().status, 200);
  ASSERT_TRUE(gw.wait_active(0));
  EXPECT_EQ(gw.get("/v1/health").status, 200);
}

TEST(GatewayLimits, AClientThatReadsItsAnswerAndStaysFreesItsSlotAtOnce) {
  auto limits = small_limits();
  limits.max_connections = 1;
  limits.linger = 5s;  // far longer than the test: the slot must not wait for it
  LocalGateway gw(limits);
  std::vector<fs::Fd> stayed;
  for (int i = 0; i < 5; ++i) {
    fs::Fd c = connect_to(gw.port());
    send_all(c.get(), make_request("GET", "/v1/health", std::nullopt, gw.auth()));
    const Reply r = read_answer(c.get());
    EXPECT_EQ(r.status, 200) << "request " << i << " found the slot taken";
    stayed.push_back(std::move(c));  // never closed by the client
    ASSERT_TRUE(gw.wait_active(0, 1s)) << "the slot of an answered connection is still held";
  }
  EXPECT_EQ(gw.server().lingering(), 5u);
}

// --- Bodies -------------------------------------------------------------------------

TEST(GatewayLimits, APairingBodyOverOneKibIsRefusedUnread) {
  LocalGateway gw;
  fs::Fd c = connect_to(gw.port());
  // The head promises 2 KiB and none of it is sent: the answer cannot wait for the body.
  const auto began = Clock::now();
  send_all(c.get(), "POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2048\r\n\r\n");
  const Reply r = read_answer(c.get());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.error(), "request body is too large");
  EXPECT_LT(Clock::now() - began, 1s);
  // A full 2 KiB body is refused alike, and not counted as a pairing failure.
  const std::string big = lirn::dump_json(Json{{"code", std::string(2040, 'x')}});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gw.send(make_request("POST", "/v1/pair", big)).status, 413);
  EXPECT_EQ(gw.send(make_request("POST", "/v1/pair", lirn::dump_json(Json{{"code", kCode}}))).status, 201);
}

TEST(GatewayLimits, ABodyWithoutATokenIsRefusedUnread) {
  auto limits = small_limits();
  limits.body_time = 10s;
  LocalGateway gw(limits);
  for (const char* path : {"/mcp", "/v1/sessions/search", "/v1/remotes/remove"}) {
    fs::Fd c = connect_to(gw.port());
    const auto began = Clock::now();
    send_all(c.get(), std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n");
    const Reply r = read_answer(c.get());
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.error(), "valid bearer token required");
    EXPECT_LT(Clock::now() - began, 2s) << "waited for a body before the token check";
  }
  // Sent whole, the 2 MiB body is drained after the answer: no reset before it is read.
  fs::Fd c = connect_to(gw.port());
  std::thread sender([&] {
    send_all(c.get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n");
    send_all(c.get(), std::string(2097152, ' '));
  });
  const Reply r = read_answer(c.get());
  sender.join();
  EXPECT_EQ(r.status, 401);
}

TEST(GatewayLimits, EachRouteHasItsBodyLimit) {
  LocalGateway gw;
  const std::string record = lirn::dump_json(Json{{"query", "zebra"}, {"pad", std::string(70'000, ' ')}});
  const Reply search = gw.post("/v1/sessions/search", record);
  EXPECT_EQ(search.status, 413);
  EXPECT_EQ(search.error(), "request body is too large");
  // /mcp takes up to 2 MiB.
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const Reply mcp = gw.post("/mcp", ping + std::string(1'000'000, ' '));
  EXPECT_EQ(mcp.status, 200);
  EXPECT_EQ(mcp.body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
}

TEST(GatewayLimits, DeeplyNestedRecordsAreRefused) {
  LocalGateway gw;
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/sessions/search", "search needs a JSON query"},
      {"/v1/sessions/detail", "session detail needs a JSON key"},
      {"/v1/remote/sync", "sync request needs a JSON hosts array"},
  };
  for (const auto& [path, message] : cases) {
    for (const std::string& body : {deep, "{\"query\":\"a\",\"key\":\"a\",\"x\":" + deep + "}"}) {
      const Reply r = gw.post(path, body);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(r.error(), message) << path;
    }
  }
  const Reply pair = gw.send(make_request("POST", "/v1/pair", std::string(1000, '{')));
  EXPECT_EQ(pair.status, 400);
  EXPECT_EQ(pair.error(), "pair request needs a JSON code");
}

// --- Queries ------------------------------------------------------------------------

TEST(GatewayLimits, OversizeQueriesGetAFixedMessage) {
  LocalGateway gw;
  std::string many;
  for (int i = 0; i < 33; ++i) many += "w" + std::to_string(i) + " ";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(1025, 'q'), "search query is longer than 1024 bytes"},
      {std::string(50'001, 'q'), "search query is longer than 1024 bytes"},
      {many, "search query has more than 32 words"},
      {[] {
         std::string words;
         for (int i = 0; i < 500; ++i) words += "a ";
         return words;
       }(),
       "search query has more than 32 words"},
  };
  for (const auto& [query, message] : cases) {
    for (const char* path : {"/v1/sessions/search", "/v1/sessions/page"}) {
      const Reply r = gw.post(path, lirn::dump_json(Json{{"query", query}}));
      EXPECT_EQ(r.status, 400) << path << " " << query.size();
      EXPECT_EQ(r.error(), message) << path;
    }
  }
  // At the limits the search runs.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += "zebra ";
  EXPECT_EQ(gw.post("/v1/sessions/search", lirn::dump_json(Json{{"query", thirty_two}})).status, 200);
  EXPECT_EQ(gw.post("/v1/sessions/page", lirn::dump_json(Json{{"query", std::string(1024, 'z')}})).status, 200);
  // The limits hold for the trimmed text: a blank query, however long, is the plain
  // listing, and padding round a word is no part of the search.
  std::string ideographic;
  for (int i = 0; i < 400; ++i) ideographic += "\u3000";
  for (const std::string& blank : {std::string(1100, ' '), ideographic}) {
    for (const char* path : {"/v1/sessions/search", "/v1/sessions/page"}) {
      const Reply listed = gw.post(path, lirn::dump_json(Json{{"query", blank}}));
      EXPECT_EQ(listed.status, 200) << path << " " << blank.size();
      EXPECT_EQ(listed.json()["total"], 3) << path << " " << listed.body.substr(0, 200);
    }
    const Reply padded = gw.post("/v1/sessions/search", lirn::dump_json(Json{{"query", blank + "zebra" + blank}}));
    EXPECT_EQ(padded.status, 200) << padded.body.substr(0, 200);
    EXPECT_EQ(padded.json()["sessions"][0]["key"], "claude-code:beta");
  }
  const Reply hosts = gw.post("/v1/remote/sync", lirn::dump_json(Json{{"hosts", std::vector<std::string>(257, "h")}}));
  EXPECT_EQ(hosts.status, 400);
  EXPECT_EQ(hosts.error(), "sync request names more than 256 hosts");
}

TEST(GatewayLimits, AReadOverItsTimeBudgetIsStopped) {
  auto limits = small_limits();
  limits.read_time = 300ms;
  LocalGateway gw(limits);
  add_slow_messages(gw.index().db, "claude-code:alpha", 3000);
  const auto began = Clock::now();
  const Reply r = gw.post("/v1/sessions/search", lirn::dump_json(Json{{"query", slow_search_query()}}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("retry-after"), "1");
  EXPECT_EQ(r.error(), "request took too long; the index reads were stopped");
  EXPECT_LT(Clock::now() - began, 2s);
  EXPECT_EQ(gw.get("/v1/health").status, 200);
}

TEST(GatewayLimits, AQueryWhoseClientIsGoneStops) {
  LocalGateway gw;  // a read budget of 10 s
  add_slow_messages(gw.index().db, "claude-code:alpha", 3000);
  {
    fs::Fd c = connect_to(gw.port());
    send_all(c.get(), make_request("POST", "/v1/sessions/search", lirn::dump_json(Json{{"query", slow_search_query()}}),
                                   gw.auth()));
    ASSERT_TRUE(gw.wait_active(1));
    std::this_thread::sleep_for(100ms);
  }  // the client gives up
  const auto left = Clock::now();
  EXPECT_TRUE(gw.wait_active(0));
  EXPECT_LT(Clock::now() - left, 1s) << "the search ran on for a client that was gone";
}

TEST(GatewayLimits, AClientThatHalfClosesAfterACostlySearchGetsItsWholeAnswer) {
  auto limits = small_limits();
  limits.read_time = 60s;
  LocalGateway gw(limits);
  add_slow_messages(gw.index().db, "claude-code:alpha", 1000);
  fs::Fd c = connect_to(gw.port());
  send_all(c.get(), make_request("POST", "/v1/sessions/search", lirn::dump_json(Json{{"query", slow_search_query()}}),
                                 gw.auth()));
  ::shutdown(c.get(), SHUT_WR);  // as `nc -N` does: nothing more to send, the answer awaited
  const auto began = Clock::now();
  const Reply r = parse_reply(read_to_end(c.get()));
  EXPECT_GT(Clock::now() - began, 150ms) << "the search was too quick to show anything";
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.json()["sessions"], Json::array());
}

// --- Changes while another process holds the index's write lock --------------------

// Holds the index's write lock from a connection of its own, as another process would.
class OutsideWriter {
 public:
  explicit OutsideWriter(const std::string& db) : conn_(lirn::sql::Connection::open(db, lirn::sql::OpenMode::ReadWrite)) {}
  void hold() { conn_.exec("BEGIN IMMEDIATE"); }
  void release() { conn_.exec("ROLLBACK"); }
  void exec(const std::string& sql) { conn_.exec(sql); }
  bool any(const std::string& sql) { return conn_.prepare(sql).step(); }

 private:
  lirn::sql::Connection conn_;
};

// Each change waits for the lock, far past its read budget; the first in line waits
// past the store's busy time-out as well. Whatever each route answers must say
// truly whether its change was made: a 503 (retry) or a failure that names the change
// as not done only when it was not, success only when it was.
TEST(GatewayLimits, EveryAnswerToAChangeSaysWhetherItWasMade) {
  auto limits = small_limits();
  limits.read_time = 200ms;
  limits.write_time = 10s;
  LocalGateway gw(limits);
  OutsideWriter outside(gw.index().db);
  outside.exec(
      "INSERT INTO remote_hosts(name, enabled, added_at) VALUES ('old-box', 1, 1), ('off-box', 1, 2);"
      "INSERT INTO tombstones(file_path, key, deleted_at) VALUES ('/gone/ghost.jsonl', 'claude-code:ghost', 3);");

  struct Answer {
    int status;
    std::string error;  // "" for success
    bool made;
  };
  struct Case {
    std::string path;
    std::string body;
    std::string made_when;  // a query that finds a row once the change is made
    std::vector<Answer> answers;
  };
  const Case cases[] = {
      {"/v1/sessions/favorite", R"({"key":"claude-code:alpha","value":true})",
       "SELECT 1 FROM user_data WHERE session_key = 'claude-code:alpha' AND favorite = 1",
       {{200, "", true}, {500, "session update failed", false}}},
      {"/v1/sessions/pinned", R"({"key":"claude-code:gamma","value":true})",
       "SELECT 1 FROM user_data WHERE session_key = 'claude-code:gamma' AND pinned = 1",
       {{200, "", true}, {500, "session update failed", false}}},
      {"/v1/sessions/hide", R"({"key":"claude-code:beta"})",
       "SELECT 1 FROM tombstones WHERE key = 'claude-code:beta'",
       {{200, "", true}, {500, "could not hide session", false}}},
      {"/v1/sessions/restore", R"({"key":"claude-code:ghost"})",
       "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM tombstones WHERE key = 'claude-code:ghost')",
       {{200, "", true},
        {500, "could not restore session", false},
        {500, "session restored but index refresh failed", true}}},
      {"/v1/remotes/add", R"({"name":"new-box"})", "SELECT 1 FROM remote_hosts WHERE name = 'new-box'",
       {{200, "", true}, {500, "could not add remote host", false}}},
      {"/v1/remotes/remove", R"({"name":"old-box"})",
       "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM remote_hosts WHERE name = 'old-box')",
       {{200, "", true}, {500, "could not remove remote host", false}}},
      {"/v1/remotes/enabled", R"({"name":"off-box","enabled":false})",
       "SELECT 1 FROM remote_hosts WHERE name = 'off-box' AND enabled = 0",
       {{200, "", true},
        {500, "could not update remote host", false},
        {500, "remote host updated but stale sessions could not be cleared", true}}},
  };
  for (const auto& c : cases) ASSERT_FALSE(outside.any(c.made_when)) << c.path;

  outside.hold();
  std::vector<Reply> replies(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] { replies[i] = gw.post(cases[i].path, cases[i].body); });
  }
  // Past the busy time-out of the first change in line, within that of the next.
  std::this_thread::sleep_for(5s);
  outside.release();
  for (auto& t : clients) t.join();

  int not_made = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Reply& r = replies[i];
    SCOPED_TRACE(c.path + " answered " + std::to_string(r.status) + " " + r.body);
    const bool made = outside.any(c.made_when);
    if (r.status == 503) {
      EXPECT_FALSE(made) << "asked for a retry of a change that was made";
      continue;
    }
    const std::string error = r.status == 200 ? "" : r.error();
    const auto answer = std::find_if(c.answers.begin(), c.answers.end(),
                                     [&](const Answer& a) { return a.status == r.status && a.error == error; });
    ASSERT_NE(answer, c.answers.end()) << "an answer this change never gives";
    EXPECT_EQ(made, answer->made);
    not_made += made ? 0 : 1;
  }
  EXPECT_GE(not_made, 1) << "no change waited past the busy time-out";
}

// --- Strict HTTP --------------------------------------------------------------------

TEST(GatewayLimits, HeadsAreParsedStrictly) {
  LocalGateway gw;
  const std::string auth = std::string("Host: 127.0.0.1\r\nAuthorization: Bearer ") + kToken + "\r\n";
  struct Case {
    std::string raw;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"GET /v1/health HTTP/1.1\r\n" + auth + "\r\n", 200, ""},
      {"GET /v1/health HTTP/1.1\r\nAuthorization : Bearer " + std::string(kToken) + "\r\n\r\n", 400,
       "invalid request header"},
      {"GET /v1/health HTTP/1.1\r\n" + auth + "X-A: a\r\n b\r\n\r\n", 400, "folded header lines are not supported"},
      {"POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: +2\r\n\r\n{}", 400, "invalid content length"},
      {"GET\xC2\xA0/v1/health HTTP/1.1\r\n" + auth + "\r\n", 400, "HTTP version is missing"},
      {"POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: 2\r\nTransfer-Encoding : chunked\r\n\r\n{}", 400,
       "invalid request header"},
      {"POST /mcp HTTP/1.1\r\n" + auth + "X: 1\nTransfer-Encoding: chunked\r\n\r\n", 400, "invalid request header"},
      // Without a Host an HTTP/1.1 request is refused before its token is looked at.
      {std::string("GET /v1/health HTTP/1.1\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n", 400,
       "request host is missing"},
      {"GET /v1/health HTTP/1.1\r\n\r\n", 400, "request host is missing"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 400, "request host is missing"},
  };
  for (const auto& c : cases) {
    const Reply r = gw.send(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.raw;
    }
  }
}

TEST(GatewayLimits, HeadAnswersWithoutABody) {
  LocalGateway gw;
  fs::Fd c = connect_to(gw.port());
  send_all(c.get(), make_request("HEAD", "/v1/health", std::nullopt, gw.auth()));
  const Reply r = parse_reply(read_to_end(c.get()));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("content-length"), "21");
  EXPECT_EQ(r.body, "") << "a HEAD answer carries no body";
}

TEST(GatewayLimits, ExpectContinueIsAnswered) {
  LocalGateway gw;
  fs::Fd c = connect_to(gw.port());
  const std::string body = lirn::dump_json(Json{{"query", "zebra"}});
  send_all(c.get(), std::string("POST /v1/sessions/search HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                        kToken + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n");
  // The interim answer comes before any body byte is sent.
  pollfd p{c.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no 100 Continue";
  char buf[64];
  const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(c.get(), body);
  const Reply r = read_answer(c.get());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["sessions"][0]["key"], "claude-code:beta");
  // A pairing request, which stays one that can be pushed out until its body is in, is
  // answered alike.
  fs::Fd pairing = connect_to(gw.port());
  const std::string code = lirn::dump_json(Json{{"code", "wrong-code-123"}});
  send_all(pairing.get(), "POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                              std::to_string(code.size()) + "\r\n\r\n");
  ASSERT_EQ(::recv(pairing.get(), buf, 25, MSG_WAITALL), 25);
  EXPECT_EQ(std::string(buf, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(pairing.get(), code);
  const Reply rejected = read_answer(pairing.get());
  EXPECT_EQ(rejected.status, 401);
  EXPECT_EQ(rejected.error(), "pairing code rejected");
  // Refused from the head: no interim answer, the refusal at once.
  const Reply refused =
      gw.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.raw.find("100 Continue"), std::string::npos);
}

TEST(GatewayLimits, HostMustNameTheGatewayOnLoopback) {
  LocalGateway gw;
  const std::string port = std::to_string(gw.port());
  const std::pair<std::string, int> cases[] = {
      {"localhost", 200},
      {"LocalHost:" + port, 200},
      {"127.0.0.1", 200},
      {"127.0.0.1:" + port, 200},
      {"[::1]", 200},
      {"[::1]:" + port, 200},
      {"evil.example", 421},
      {"evil.example:" + port, 421},
      {"localhost:1", 421},
      {"127.0.0.2:" + port, 421},
      {"localhost.", 421},
      {"", 421},
  };
  for (const auto& [host, status] : cases) {
    const std::string raw = "GET /v1/health HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + kToken +
                            "\r\n\r\n";
    const Reply r = gw.send(raw);
    EXPECT_EQ(r.status, status) << host;
    if (status == 421) {
      EXPECT_EQ(r.reason, "Misdirected Request");
      EXPECT_EQ(r.error(), "request host is not this gateway");
    }
  }
  // Without a Host header (HTTP/1.0 style) nothing can be misdirected.
  EXPECT_EQ(gw.send(std::string("GET /v1/health HTTP/1.0\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n").status,
            200);
}

TEST(GatewayLimits, HostIsNotCheckedBehindATlsProxy) {
  LocalGateway gw(small_limits(), /*check_host=*/false);
  const Reply r = gw.send(std::string("GET /v1/health HTTP/1.1\r\nHost: lirn.example.org\r\nAuthorization: Bearer ") +
                          kToken + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // Behind a proxy too, an HTTP/1.1 request names its host.
  const Reply hostless =
      gw.send(std::string("GET /v1/health HTTP/1.1\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n");
  EXPECT_EQ(hostless.status, 400);
  EXPECT_EQ(hostless.error(), "request host is missing");
  gw::GatewayConfig proxied;
  proxied.bind = *gw::SocketAddress::parse("127.0.0.1:9477");
  proxied.tls_terminated = true;
  EXPECT_TRUE(gw::allowed_hosts_for(proxied).empty());
  gw::GatewayConfig six;
  six.bind = *gw::SocketAddress::parse("[::1]:9000");
  EXPECT_EQ(gw::allowed_hosts_for(six), (std::vector<std::string>{"localhost", "localhost:9000", "127.0.0.1",
                                                                  "127.0.0.1:9000", "[::1]", "[::1]:9000"}));
}

// --- Remote-host routes never touch local sessions ---------------------------------

// The empty name is that of the local sessions and is refused; any other name may be a
// stored host's, whatever the host-name rule says of it, and removes only that host.
TEST(GatewayLimits, EmptyOrInvalidHostNamesRemoveNothing) {
  LocalGateway gw;
  ASSERT_EQ(gw.get("/v1/sessions").json()["total"], 3);
  const std::string long_name(254, 'a');
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"/v1/remotes/remove", R"({"name":""})", 400, "remote host needs a JSON name"},
      {"/v1/remotes/remove", R"({"name":"-oProxyCommand=x"})", 200, ""},
      {"/v1/remotes/remove", lirn::dump_json(Json{{"name", long_name}}), 200, ""},
      {"/v1/remotes/enabled", R"({"name":"","enabled":false})", 400, "remote host update needs name and enabled"},
      {"/v1/remotes/enabled", R"({"name":"","enabled":true})", 400, "remote host update needs name and enabled"},
      {"/v1/remotes/enabled", lirn::dump_json(Json{{"name", long_name}, {"enabled", false}}), 200, ""},
  };
  for (const auto& [path, body, status, message] : cases) {
    const Reply r = gw.post(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body.substr(0, 40);
    if (status != 200) {
      EXPECT_EQ(r.error(), message);
    }
  }
  EXPECT_EQ(gw.get("/v1/sessions").json()["total"], 3) << "local sessions were removed";
  EXPECT_EQ(gw.post("/v1/remotes/add", lirn::dump_json(Json{{"name", long_name}})).status, 400);
  // A real host name still works.
  EXPECT_EQ(gw.post("/v1/remotes/add", R"({"name":"dev-box"})").status, 200);
  EXPECT_EQ(gw.post("/v1/remotes/enabled", R"({"name":"dev-box","enabled":false})").status, 200);
  EXPECT_EQ(gw.post("/v1/remotes/remove", R"({"name":"dev-box"})").body, R"({"hosts":[]})");
  EXPECT_EQ(gw.get("/v1/sessions").json()["total"], 3);
}

}  // namespace
}  // namespace e2e
