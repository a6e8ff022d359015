// End-to-end tests of lirn-gateway: the built program over a fixture index, reached
// over real loopback sockets: command line, start-up, pairing and HTTP handling.
#include "gateway_e2e_harness.hpp"

#include <poll.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "lirn/adapters/sqlite_ro_testing.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/holding_child.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- Command line and start-up ------------------------------------------------------

std::string usage() {
  const RunResult r = run_program({LIRN_GATEWAY_PATH, "--help"});
  return r.out.substr(0, r.out.size() - 1);
}

TEST(GatewayCommandLine, HelpAndVersion) {
  // Both spellings print the help and exit 0 even after "--db x", a path that does not exist, so
  // the help is given without opening any index.
  for (const std::string flag : {"--help", "-h"}) {
    const RunResult r = run_program({LIRN_GATEWAY_PATH, "--db", "x", flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, StartsWith("lirn-gateway [--db PATH] [--bind ADDRESS] [--allow-origin ORIGIN]... "
                                  "[--pairing-code CODE] [--quiet-pairing-code] [--tls-terminated]\n\n"));
    EXPECT_THAT(r.out, HasSubstr("--version               Print the Lirn Gateway version\n"));
    EXPECT_THAT(r.out, HasSubstr("LIRN_PAIRING_CODE"));
    EXPECT_EQ(r.err, "");
  }
  // "--version" ahead of "--bogus" exits 0 with the version, while the first case below ("--bogus"
  // ahead of "--version") is an error: options are acted on in the order given, and the first
  // decisive one wins.
  const RunResult v = run_program({LIRN_GATEWAY_PATH, "--version", "--bogus"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "lirn-gateway 0.6.4\n");
}

// Each case gives the arguments, any extra environment variables and the one expected message
// after the "lirn-gateway: " prefix; every case must exit with code 2 and print nothing on stdout.
TEST(GatewayCommandLine, EveryStartupErrorExitsTwoWithItsLine) {
  IndexFixture index;
  fs::TempDir dir("lirn-e2e-bad-");
  const std::string missing = dir / "missing.db";
  // A path or an option naming a line of its own stays on its line.
  const std::string forged = dir / "missing\nlirn-gateway: listening on http://forged\t.db";
  // The expected text writes those control bytes as \x0a and \x09 escapes, so the forged
  // "listening on" text stays inside the single error line.
  const std::string forged_shown = dir / "missing\\x0alirn-gateway: listening on http://forged\\x09.db";
  const std::string old = dir / "old.db";
  {
    // Creates a database that has a table but not the index's tables; this drives the "empty or
    // from an older version" case. The block closes the connection before any gateway opens the
    // file.
    auto conn = lirn::sql::Connection::open(old, lirn::sql::OpenMode::ReadWriteCreate);
    conn.exec("CREATE TABLE sessions (key TEXT PRIMARY KEY)");
  }
  const std::string help = usage();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"--bogus", "--version"}, {}, "unknown option --bogus\n\n" + help},
      {{"--bogus\r\nlirn-gateway: forged"}, {}, "unknown option --bogus\\x0d\\x0alirn-gateway: forged\n\n" + help},
      {{"--db"}, {}, "--db needs a value"},
      {{"--db", index.db, "--bind"}, {}, "--bind needs a value"},
      {{"--bind", "localhost:9477"}, {}, "--bind needs an IP address and port, for example 127.0.0.1:9477"},
      {{"--db", index.db, "--bind", "0.0.0.0:9477"},
       {},
       "refusing non-loopback bind without --tls-terminated; put Lirn Gateway behind a trusted HTTPS reverse proxy"},
      {{"--db", index.db, "--bind", "[::ffff:127.0.0.1]:9000"},
       {},
       "refusing non-loopback bind without --tls-terminated; put Lirn Gateway behind a trusted HTTPS reverse proxy"},
      {{"--db", index.db, "--bind", "0.0.0.0:9477", "--tls-terminated", "--allow-origin", "http://app.example"},
       {},
       "non-loopback Gateway origins must use https://"},
      {{"--db", index.db, "--allow-origin", "http://app.example/"},
       {},
       "invalid allowed origin \"http://app.example/\"; use an exact http(s) origin"},
      {{"--db", index.db, "--pairing-code", "  elevenchars  "}, {}, "--pairing-code must contain 12 to 128 characters"},
      {{"--db", index.db}, {{"LIRN_PAIRING_CODE", "short"}}, "LIRN_PAIRING_CODE must contain 12 to 128 characters"},
      {{"--db", missing},
       {},
       "cannot open Lirn index " + missing + ": no Lirn index at " + missing + " — run `lirn-cli index` to build it"},
      {{"--db", forged},
       {},
       "cannot open Lirn index " + forged_shown + ": no Lirn index at " + forged_shown +
           " — run `lirn-cli index` to build it"},
      {{"--db", old},
       {},
       "cannot open Lirn index " + old + ": Lirn index at " + old +
           " is empty or from an older version — launch Lirn once to upgrade it"},
  };
  // All at once: each start-up pays for loading a large sanitized binary.
  std::vector<std::unique_ptr<fs::TempDir>> dirs;
  // The TempDir objects in dirs must outlive the children, since each child runs with one of them
  // as its working directory.
  std::vector<std::unique_ptr<Child>> children;
  // Every case is started before any is waited on, so the slow start-ups overlap rather than add
  // up.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {LIRN_GATEWAY_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = index.env();
    env.insert(c.env.begin(), c.env.end());
    dirs.push_back(std::make_unique<fs::TempDir>("lirn-e2e-run-"));
    children.push_back(std::make_unique<Child>(argv, child_env(env), dirs.back()->path()));
  }
  // Children and cases share indexes, so the expected line also serves as the failure message for
  // the matching child.
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->wait_exit(60s), 2) << cases[i].line;
    EXPECT_EQ(children[i]->err(), "lirn-gateway: " + cases[i].line + "\n");
    EXPECT_EQ(children[i]->out(), "");
  }
  // The "missing" case must leave no file behind: opening a path that does not exist reports an
  // error and creates nothing.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the gateway never creates an index";
}

// The port is taken by a listener in this process, so the gateway's own bind fails.
TEST(GatewayCommandLine, PortInUseFailsAfterTheStartLines) {
  IndexFixture index;
  const uint16_t port = free_port();
  fs::Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // --quiet-pairing-code keeps the pairing code off stderr, which leaves exactly the two lines
  // checked below.
  const RunResult r = run_program({LIRN_GATEWAY_PATH, "--db", index.db, "--bind", addr, "--quiet-pairing-code"},
                                  index.env());
  EXPECT_EQ(r.exit_code, 2);
  // The "listening on" line is printed before the bind is tried, so a failed bind shows both lines
  // and then exits 2.
  EXPECT_EQ(r.err, "lirn-gateway: listening on http://" + addr + "\nlirn-gateway: cannot bind Lirn Gateway at " +
                       addr + ": Address already in use\n");
}

// No pairing code is given on the command line, so the gateway makes one and prints it.
TEST(GatewayStartup, PrintsAGeneratedCodeThatPairs) {
  IndexFixture index;
  Gateway gw(index, {});
  const std::string err = gw.err();
  const std::string prefix = "lirn-gateway: pairing code ";
  ASSERT_THAT(err, StartsWith(prefix));
  // Takes 16 characters after the prefix. The next check shows that the first line goes on
  // straight to " (expires…)", so the code is exactly 16 characters long.
  const std::string code = err.substr(prefix.size(), 16);
  EXPECT_EQ(err.substr(0, err.find('\n')), prefix + code + " (expires in 5 minutes; one use)");
  // Every character must come from the URL-safe base64 alphabet: letters, digits, '-' and '_'.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_THAT(err, HasSubstr("\nlirn-gateway: listening on " + gw.url() + "\n"));
  EXPECT_EQ(gw.pair(code).status, 201);
}

TEST(GatewayStartup, CodeFromTheEnvironmentIsNeverPrintedWhenQuiet) {
  IndexFixture index;
  // The leading and trailing spaces test that the environment code is not trimmed.
  const std::string code = " env code with spaces ";
  Gateway gw(index, {"--quiet-pairing-code"}, {{"LIRN_PAIRING_CODE", code}});
  EXPECT_EQ(gw.err().find("pairing code"), std::string::npos);
  EXPECT_THAT(gw.err(), StartsWith("lirn-gateway: listening on "));
  // This single wrong attempt is below the five that lock pairing, so the exact code still pairs
  // on the next line.
  EXPECT_EQ(gw.pair("env code with spaces").status, 401) << "the code is used untrimmed";
  EXPECT_EQ(gw.pair(code).status, 201);
}

// The code given in the environment is not left readable in /proc/PID/environ.
TEST(GatewayStartup, CodeFromTheEnvironmentIsWipedFromTheProcess) {
  IndexFixture index;
  const std::string code = "env-code-that-must-vanish";
  // Runs once with the environment code alone and once with a --pairing-code flag as well; in both
  // runs the environment value must be gone.
  for (const bool flag_too : {false, true}) {
    std::vector<std::string> args = {"--quiet-pairing-code"};
    if (flag_too) args = {"--quiet-pairing-code", "--pairing-code", kCode};
    Gateway gw(index, args, {{"LIRN_PAIRING_CODE", code}});
    // Reads the running gateway's environment through procfs. The HOME check proves the read
    // returned the environment, so the missing code is a real result and not an empty read.
    const std::string environ_text = fs::read_file("/proc/" + std::to_string(gw.process().pid()) + "/environ");
    EXPECT_NE(environ_text.find("HOME="), std::string::npos) << "read the environment";
    EXPECT_EQ(environ_text.find(code), std::string::npos) << (flag_too ? "with the flag" : "alone");
    // With the flag, the flag's code is the one that pairs, yet the unused environment code must
    // still be wiped.
    EXPECT_EQ(gw.pair(flag_too ? kCode : code).status, 201);
  }
}

// A copy that a gateway killed while it read a locked store left in the temporary folder
// goes when the next gateway starts; it used to stay until a new index was built. A
// folder of the user's under a like name stays as it is.
TEST(GatewayStartup, RemovesTheCopiesKilledProcessesLeft) {
  IndexFixture index;
  fs::TempDir tmp("lirn-tmpdir-");
  // A user's directory whose name looks like a gateway copy ("lirn-" then a word, a number and
  // more); it and its file must survive the clean-up.
  const std::string users = tmp / "lirn-bug-1234-repro1";
  std::filesystem::create_directory(users);
  fs::write_file(fs::join(users, "steps.md"), "notes");
  // A file that is not a database: the holding child copies it, and its content does not matter.
  const std::string junk = index.dir / "junk.db";
  fs::write_file(junk, "not a database");
  std::string copy = "none";
  {
    // TMPDIR points at tmp only inside this block, so the holding child puts its copy there.
    const lirn::testing::EnvGuard tmpdir("TMPDIR", tmp.path());
    lirn::testing::HoldingChild killed(lirn::testing::store_copy_holder(junk, "hermes"));
    const std::string prefix = "lirn-hermes-" + std::to_string(killed.pid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with(prefix)) copy = entry.path();
    }
    // Killing the child leaves its copy behind, the state the next gateway start must clean up.
    killed.kill();
  }
  ASSERT_TRUE(std::filesystem::is_directory(copy)) << copy;
  // The gateway is given the same TMPDIR, so it looks for leftover copies in that folder.
  Gateway gw(index, {"--pairing-code", kCode}, {{"TMPDIR", tmp.path()}});
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(fs::read_file(fs::join(users, "steps.md")), "notes");
}

TEST(GatewayStartup, FlagWinsOverTheEnvironment) {
  IndexFixture index;
  Gateway gw(index, {"--pairing-code", kCode}, {{"LIRN_PAIRING_CODE", "another-code-from-env"}});
  EXPECT_EQ(gw.pair("another-code-from-env").status, 401);
  EXPECT_EQ(gw.pair(kCode).status, 201);
}

// --- Pairing and bearer tokens ------------------------------------------------------

TEST(GatewayPairing, OneUseCodeGivesATwelveHourToken) {
  IndexFixture index;
  Gateway gw(index);
  // Four malformed bodies: empty, a number as the code, no code, and a duplicated "code" key. All
  // get the same 400.
  for (const std::string body : {"", "{\"code\":5}", "{}", "{\"code\":\"x\",\"code\":\"y\"}"}) {
    const Reply bad = gw.post("/v1/pair", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "pair request needs a JSON code");
  }
  // The body is a one-element JSON array holding the code, and it is expected to pair with 201.
  const Reply ok = gw.post("/v1/pair", lirn::dump_json(Json::array({kCode})));
  ASSERT_EQ(ok.status, 201) << ok.raw;
  EXPECT_EQ(ok.reason, "Created");
  // 43200 seconds is 12 hours.
  EXPECT_EQ(ok.json()["expiresInSeconds"], 43200);
  EXPECT_EQ(ok.json()["accessToken"].get<std::string>().size(), 43u);
  // Once the code has paid out, it gets 403 "already used" instead of 401.
  const Reply again = gw.pair();
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.error(), "pairing code was already used; restart the gateway to issue a new code");
}

TEST(GatewayPairing, FiveWrongCodesLockIt) {
  IndexFixture index;
  Gateway gw(index);
  for (int i = 0; i < 5; ++i) {
    // The first attempt is the right code with a trailing space; it counts as a failure, so the
    // code is compared untrimmed.
    const Reply r = gw.pair(i == 0 ? std::string(kCode) + " " : "wrong-code-" + std::to_string(i));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "pairing code rejected");
  }
  // The sixth attempt, even with the right code, is refused with 403 after five failures.
  const Reply locked = gw.pair();
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.error(), "pairing is locked after repeated failed attempts");
}

TEST(GatewayPairing, RacingPairingsGetOneToken) {
  IndexFixture index;
  Gateway gw(index);
  // Every client sends all but the last byte, then the last bytes go out together.
  constexpr int kClients = 8;
  const std::string request = make_request("POST", "/v1/pair", lirn::dump_json(Json{{"code", kCode}}));
  std::vector<fs::Fd> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(connect_to(gw.port()));
    // Holding back the last byte keeps the server from finishing any request until all eight are
    // connected.
    ASSERT_TRUE(send_all(conns.back().get(), std::string_view(request).substr(0, request.size() - 1)));
  }
  // The final bytes go out back to back, so the eight pairings reach the server as near together
  // as possible.
  for (auto& c : conns) send_all(c.get(), std::string_view(request).substr(request.size() - 1));
  int created = 0, used = 0;
  for (auto& c : conns) {
    const Reply r = parse_reply(read_to_end(c.get()));
    if (r.status == 201) ++created;
    if (r.status == 403 && r.error() == "pairing code was already used; restart the gateway to issue a new code") {
      ++used;
    }
  }
  // Exactly one client gets a token; each of the other seven must get the "already used" 403, not
  // a 401 or another error.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(used, kClients - 1);
}

TEST(GatewayPairing, BearerTokenIsRequiredAndExact) {
  IndexFixture index;
  Gateway gw(index);
  const std::string token = gw.pair_token();
  // Refused forms: no header, a wrong token, a lower-case scheme, two spaces before the token, an
  // extra character, and no scheme.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer wrong-token"},
      {"Authorization: bearer " + token},
      {"Authorization: Bearer  " + token},
      {"Authorization: Bearer " + token + "x"},
      {"Authorization: " + token},
  };
  for (const auto& headers : refused) {
    const Reply r = gw.get("/v1/health", headers);
    EXPECT_EQ(r.status, 401) << (headers.empty() ? "(none)" : headers[0]);
    EXPECT_EQ(r.error(), "valid bearer token required");
  }
  // Whitespace around the whole header value is allowed, while the single space between "Bearer"
  // and the token must be exact.
  EXPECT_EQ(gw.get("/v1/health", {"Authorization:   Bearer " + token + "  "}).status, 200);
  // A preflight OPTIONS request needs no token.
  EXPECT_EQ(gw.send(make_request("OPTIONS", "/v1/health", std::nullopt)).status, 204);
}

// --- HTTP handling ------------------------------------------------------------------

TEST(GatewayHttp, OriginsAndPreflight) {
  IndexFixture index;
  const std::string allowed = "http://127.0.0.1:5173";
  Gateway gw(index, {"--pairing-code", kCode, "--allow-origin", allowed});

  const Reply pre = gw.send(make_request("OPTIONS", "/v1/sessions", std::nullopt, {"Origin: " + allowed}));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), allowed);
  EXPECT_EQ(pre.header("vary"), "Origin");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(pre.header("connection"), "close");
  EXPECT_EQ(pre.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(pre.header("cache-control"), "no-store");

  // A preflight from an origin that is not listed is refused, and the refusal carries no CORS
  // headers.
  const Reply refused = gw.send(make_request("OPTIONS", "/v1/sessions", std::nullopt, {"Origin: http://evil"}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "origin is not allowed");
  EXPECT_FALSE(refused.has_cors());
  // Exact, case-sensitive membership.
  EXPECT_EQ(gw.get("/v1/sessions", {"Origin: HTTP://127.0.0.1:5173"}).status, 403);

  // For an allowed origin, even a 404 carries CORS headers, so the browser can read the error.
  const Reply unknown = gw.send(make_request("OPTIONS", "/v1/nowhere", std::nullopt, {"Origin: " + allowed}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.has_cors());
  const Reply unauth = gw.get("/v1/sessions", {"Origin: " + allowed});
  EXPECT_EQ(unauth.status, 401);
  EXPECT_TRUE(unauth.has_cors());
  const Reply paired = gw.post("/v1/pair", lirn::dump_json(Json{{"code", kCode}}), {"Origin: " + allowed});
  EXPECT_EQ(paired.status, 201);
  EXPECT_TRUE(paired.has_cors());
  // 2097153 is one byte over 2 MiB. The 413 is sent without CORS headers even for an allowed
  // origin.
  const Reply big = gw.send("POST /mcp HTTP/1.1\r\nOrigin: " + allowed + "\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(big.has_cors());
  // With no Origin header, the answer carries no CORS headers.
  EXPECT_FALSE(gw.get("/v1/sessions").has_cors());
}

TEST(GatewayHttp, RequestLineHeadersAndRouting) {
  IndexFixture index;
  Gateway gw(index);
  const std::string token = gw.pair_token();
  const std::string auth = "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
  struct Case {
    std::string raw;
    int status;
    std::string error;  // empty: a success
  };
  // Cases: a lower-case method and a query string are accepted, and HTTP/1.0 is served. A trailing
  // slash does not match a route, and HTTP/2 and dot segments are refused. The lower-case
  // "authorization" counts as a duplicate of the first one. A HEAD request gets a 404 with no
  // body, so its error is not checked.
  const Case cases[] = {
      {"get /v1/health HTTP/1.1\r\n" + auth + "\r\n", 200, ""},
      {"GET /v1/health?x=1 HTTP/1.0\r\n" + auth + "\r\n", 200, ""},
      {"GET /v1/health/ HTTP/1.1\r\n" + auth + "\r\n", 404, "not found"},
      {"GET /v1/health HTTP/2\r\n\r\n", 400, "invalid request line"},
      {"GET /v1/../v1/health HTTP/1.1\r\n\r\n", 400, "invalid request path"},
      {"GET /v1/health HTTP/1.1\r\n" + auth + "authorization: Bearer x\r\n\r\n", 400,
       "duplicate or invalid request header"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "chunked requests are not supported"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400, "invalid content length"},
      {"HEAD /v1/health HTTP/1.1\r\n" + auth + "\r\n", 404, ""},  // without its body
      {"PUT /v1/health HTTP/1.1\r\n" + auth + "\r\n", 404, "not found"},
      {"POST /v1/health HTTP/1.1\r\n" + auth + "\r\n", 404, "not found"},
      {"GET /mcp HTTP/1.1\r\n" + auth + "\r\n", 404, "not found"},
      {"GET /v1/health HTTP/1.1\r\nX-Bad: \xFF\r\n\r\n", 400, "headers must be ASCII"},
  };
  for (const auto& c : cases) {
    const Reply r = gw.send(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.raw;
    }
    // The status line is always HTTP/1.1, even for HTTP/1.0 or refused requests.
    EXPECT_EQ(r.raw.substr(0, 9), "HTTP/1.1 ") << "always answers HTTP/1.1";
  }
}

TEST(GatewayHttp, HeadAndBodyLimits) {
  IndexFixture index;
  Gateway gw(index);
  const std::string token = gw.pair_token();
  // A head whose empty line ends at byte 32768 is served; one byte more is 431.
  const std::string start = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nX-Pad: ";
  // The pad is sized so that start + pad + "\r\n\r\n" is exactly 32768 bytes. For example, a
  // 100-byte start gives a 32664-byte pad.
  const std::string pad(32768 - start.size() - 4, 'p');
  const Reply fits = gw.send(start + pad + "\r\n\r\n");
  EXPECT_EQ(fits.status, 200) << fits.raw.substr(0, 200);
  // The single extra "p" makes the head 32769 bytes, which is one over the limit.
  const Reply over = gw.send(start + pad + "p\r\n\r\n");
  EXPECT_EQ(over.status, 431);
  EXPECT_EQ(over.reason, "Request Header Fields Too Large");
  EXPECT_EQ(over.error(), "request headers are too large");

  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  // Spaces after the JSON pad the body to exactly 2097152 bytes (2 MiB), the largest body /mcp
  // takes; JSON allows trailing whitespace.
  const std::string largest = ping + std::string(2097152 - ping.size(), ' ');
  const Reply accepted = gw.authed_post("/mcp", largest);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, R"({"id":7,"jsonrpc":"2.0","result":{}})");

  // The declared length alone brings the 413; no body byte is sent.
  const Reply declared = gw.send("POST /mcp HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.error(), "request body is too large");

  // A client that sends its 3 MB body anyway still gets the answer: the gateway reads
  // no body, answers, and discards what follows for a moment before closing.
  fs::Fd conn = connect_to(gw.port());
  // Sending runs on its own thread because a 3 MB write can block once the socket buffers fill.
  // Reading the answer at the same time keeps both sides from stalling.
  std::thread sender([&] {
    send_all(conn.get(), "POST /mcp HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n");
    send_all(conn.get(), std::string(3000000, 'x'));
  });
  const Reply flood = parse_reply(read_to_end(conn.get()));
  sender.join();
  EXPECT_EQ(flood.status, 413);
  EXPECT_EQ(flood.error(), "request body is too large");
}

TEST(GatewayHttp, ClientsThatEndEarlyOrStallDoNotStopTheServer) {
  IndexFixture index;
  Gateway gw(index);
  const std::string token = gw.pair_token();
  // Closes at once; closes after half a head; closes before reading the answer.
  { fs::Fd c = connect_to(gw.port()); }
  {
    // Half a head and then end-of-stream is answered as "empty request".
    fs::Fd c = connect_to(gw.port());
    send_all(c.get(), "GET /v1/sessions HTTP/1.1\r\nAuthor");
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(parse_reply(read_to_end(c.get())).error(), "empty request");
  }
  {
    fs::Fd c = connect_to(gw.port());
    // The head promises 50 body bytes, but only 4 arrive before end-of-stream.
    send_all(c.get(), "POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{\"co");
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(parse_reply(read_to_end(c.get())).error(), "truncated request body");
  }
  // Five full requests whose clients close without reading the answers; the server must carry on.
  for (int i = 0; i < 5; ++i) {
    fs::Fd c = connect_to(gw.port());
    send_all(c.get(), make_request("GET", "/v1/sessions", std::nullopt, gw.auth()));
  }
  // A client that stalls mid-head is answered after the 10-second read time-out.
  fs::Fd slow = connect_to(gw.port());
  // Only the request line is sent, so the head never ends and the read time-out must answer it.
  send_all(slow.get(), "GET /v1/health HTTP/1.1\r\n");
  const auto began = std::chrono::steady_clock::now();
  const Reply timed_out = parse_reply(read_to_end(slow.get()));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(timed_out.status, 400);
  EXPECT_EQ(timed_out.error(), "could not read request");
  // The wait must fall between 9 and 20 seconds, around the 10-second time-out.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 20s);

  EXPECT_TRUE(gw.process().running());
  EXPECT_EQ(gw.authed_get("/v1/health").status, 200);
}

TEST(GatewayHttp, OverTheCapSlowHeadsArePushedOutThenNewcomersRefused) {
  IndexFixture index;
  Gateway gw(index);
  const std::string token = gw.pair_token();
  std::vector<fs::Fd> idle;
  // 128 connections that send nothing and so keep waiting for their heads.
  for (int i = 0; i < 128; ++i) {
    idle.push_back(connect_to(gw.port()));
    ASSERT_TRUE(idle.back()) << i;
  }
  // Every slot is taken by a connection still waiting for its head: each newcomer is
  // served in the slot of one of them, which gets a 408, and the evictions make one
  // log line per interval.
  for (int i = 0; i < 10; ++i) {
    // Each served request takes the slot of a waiting connection. A fresh idle connection then
    // refills the slot the answered client left, so all slots stay taken.
    EXPECT_EQ(gw.authed_get("/v1/health").status, 200) << i;
    idle.push_back(connect_to(gw.port()));  // into the slot the answered client left
  }
  int pushed_out = 0;
  for (const fs::Fd& c : idle) {
    // A zero time-out poll finds only the connections that already have data to read, which are
    // the ones pushed out.
    pollfd p{c.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      EXPECT_EQ(parse_reply(read_to_end(c.get())).status, 408);
      ++pushed_out;
    }
  }
  EXPECT_EQ(pushed_out, 10);
  const std::string evicted =
      "lirn-gateway: request closed: its head was the slowest while all connection slots were taken\n";
  ASSERT_THAT(gw.err(), HasSubstr(evicted));
  // A second search starting after the first match must find nothing: the ten evictions log a
  // single line inside one interval.
  EXPECT_EQ(gw.err().find(evicted, gw.err().find(evicted) + 1), std::string::npos) << gw.err();

  // Searches past their heads take every slot, pushing out the rest of the idle ones;
  // now newcomers get a short 503 at once, with one log line per interval.
  std::vector<fs::Fd> uploads;
  for (int i = 0; i < 128; ++i) {
    // Each upload sends its head and promises a 20-byte body it never sends. Connections past
    // their heads are not pushed out, so together they take every slot.
    uploads.push_back(start_upload(gw.port(), token, 20));
    ASSERT_TRUE(uploads.back()) << i;
  }
  for (int i = 0; i < 10; ++i) {
    fs::Fd extra = connect_to(gw.port());
    send_all(extra.get(), make_request("GET", "/v1/health", std::nullopt, gw.auth()));
    const Reply refused = parse_reply(read_to_end(extra.get()));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "1");
  }
  const std::string log = gw.err();
  const std::string line = "lirn-gateway: request refused: too many open connections\n";
  ASSERT_THAT(log, HasSubstr(line));
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
  uploads.clear();
  idle.clear();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // Retries every 50 ms for up to 10 s, because closing the clients frees their slots only after
  // the server notices the closes.
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = gw.authed_get("/v1/health").status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace e2e
