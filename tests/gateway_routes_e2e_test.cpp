// End-to-end tests of lirn-gateway's routes: the built program over a fixture index,
// reached over real loopback sockets, with curl and with the official MCP client.
#include "gateway_e2e_harness.hpp"

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>

namespace e2e {
namespace {

using ::testing::HasSubstr;

// --- Routes -------------------------------------------------------------------------

std::vector<std::string> keys_of(const Json& sessions) {
  // Keeps the keys in reply order, so comparing the result to a vector checks the ordering as well
  // as the members.
  std::vector<std::string> keys;
  for (const auto& s : sessions) keys.push_back(s["key"]);
  return keys;
}

// The fixture holds three sessions, alpha, beta and gamma; every route here answers from that same
// index.
TEST(GatewayRoutes, HealthListPageAndSearch) {
  IndexFixture index;
  Gateway gw(index);
  // Pairing first gives the authed_get and authed_post calls a token to send; the plain get at the
  // end of McpAndInsights shows that a request without one gets 401.
  gw.pair_token();

  const Reply health = gw.authed_get("/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.json()["service"], "lirn-gateway");
  EXPECT_EQ(health.json()["version"], "0.6.4");
  EXPECT_EQ(health.json()["latestActivity"], 1740996000000);  // gamma, 2025-03-03T10:00:00Z

  const Reply list = gw.authed_get("/v1/sessions");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["total"], 3);
  // Sessions come newest first: gamma supplies latestActivity in health, then beta, then alpha.
  EXPECT_EQ(keys_of(list.json()["sessions"]),
            (std::vector<std::string>{"claude-code:gamma", "claude-code:beta", "claude-code:alpha"}));
  const Json first = list.json()["sessions"][0];
  // Pins the exact shape of a listed session, so adding or dropping a field breaks this count.
  EXPECT_EQ(first.size(), 17u);
  EXPECT_EQ(first["agent"], "claude-code");
  EXPECT_EQ(first["projectPath"], "/work/app");
  // A local fixture session reports host as an empty string, not as a missing field.
  EXPECT_EQ(first["host"], "");

  // Each case holds the raw request body, the keys expected in order, and whether the reply
  // carries a total.
  struct PageCase {
    std::string body;
    std::vector<std::string> keys;
    bool has_total;
  };
  // Traces: limit 0 and limit -3 each still return one row, and offset -10 acts as 0. Limit 1000
  // with offset 2 skips two of three and leaves alpha. Offset 50 is past the end and gives an
  // empty list but total 3. A blank query lists like "{}". The positional array [query, limit,
  // offset] searches "zebra", finds beta and has no total.
  const PageCase pages[] = {
      {"{}", {"claude-code:gamma", "claude-code:beta", "claude-code:alpha"}, true},
      {R"({"limit":0})", {"claude-code:gamma"}, true},
      {R"({"limit":-3,"offset":-10})", {"claude-code:gamma"}, true},
      {R"({"limit":1000,"offset":2})", {"claude-code:alpha"}, true},
      {R"({"offset":50})", {}, true},
      {R"({"query":"   "})", {"claude-code:gamma", "claude-code:beta", "claude-code:alpha"}, true},
      {R"(["zebra",10,0])", {"claude-code:beta"}, false},
  };
  // Each assertion streams the body, so a failure names the case that broke.
  for (const auto& p : pages) {
    const Reply r = gw.authed_post("/v1/sessions/page", p.body);
    ASSERT_EQ(r.status, 200) << p.body;
    EXPECT_EQ(keys_of(r.json()["sessions"]), p.keys) << p.body;
    EXPECT_EQ(r.json().contains("total"), p.has_total) << p.body;
    if (p.has_total) {
      EXPECT_EQ(r.json()["total"], 3) << p.body;
    }
  }
  // A fractional limit, a string limit, a null query, an empty body and a one-element array are
  // all refused with the same 400 message.
  for (const std::string bad : {R"({"limit":1.5})", R"({"limit":"5"})", R"({"query":null})", "", "[1]"}) {
    const Reply r = gw.authed_post("/v1/sessions/page", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "session page needs JSON query, limit and offset");
  }

  // Search hits carry no fixed order, so the keys are sorted before comparing, and a search reply
  // has no total.
  const Reply found = gw.authed_post("/v1/sessions/search", R"({"query":"frobnicator"})");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.json()["degraded"], false);
  auto found_keys = keys_of(found.json()["sessions"]);
  std::sort(found_keys.begin(), found_keys.end());
  EXPECT_EQ(found_keys, (std::vector<std::string>{"claude-code:alpha", "claude-code:gamma"}));
  EXPECT_FALSE(found.json().contains("total"));
  // A two-letter word still answers but marks the result degraded.
  const Reply short_word = gw.authed_post("/v1/sessions/search", R"({"query":"ze"})");
  EXPECT_EQ(short_word.json()["degraded"], true);
  // A blank query falls back to the plain listing: it has total 3 and no degraded flag.
  const Reply blank = gw.authed_post("/v1/sessions/search", R"({"query":"  "})");
  EXPECT_EQ(blank.json()["total"], 3);
  EXPECT_FALSE(blank.json().contains("degraded"));
  // Only "query" is read; a body with "q" instead is a 400.
  const Reply bad_search = gw.authed_post("/v1/sessions/search", R"({"q":"x"})");
  EXPECT_EQ(bad_search.status, 400);
  EXPECT_EQ(bad_search.error(), "search needs a JSON query");
}

// Detail reads the session's source file when asked, not a stored copy, which the deletion at the
// end relies on.
TEST(GatewayRoutes, DetailParsesTheSourceLive) {
  IndexFixture index;
  Gateway gw(index);
  gw.pair_token();

  const Reply alpha = gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:alpha"})");
  ASSERT_EQ(alpha.status, 200) << alpha.raw;
  const Json j = alpha.json();
  EXPECT_EQ(j["session"]["key"], "claude-code:alpha");
  EXPECT_EQ(j["unknownLineCount"], 0);
  ASSERT_GE(j["messages"].size(), 2u);
  EXPECT_EQ(j["messages"][0]["role"], "user");
  EXPECT_EQ(j["messages"][0]["text"], "How do I configure the frobnicator widget?");
  // Each message has exactly ten fields.
  EXPECT_EQ(j["messages"][0].size(), 10u);
  // Scans every message's toolCalls for a Read call whose inputPreview is the config path.
  bool saw_tool = false;
  for (const auto& m : j["messages"]) {
    for (const auto& call : m["toolCalls"]) {
      saw_tool = saw_tool || (call["name"] == "Read" && call["inputPreview"] == "conf/frob.toml");
    }
  }
  EXPECT_TRUE(saw_tool);

  // The key may also come as a one-element array; beta's source holds one line the parser does not
  // recognise, counted in unknownLineCount.
  const Reply beta = gw.authed_post("/v1/sessions/detail", R"(["claude-code:beta"])");
  ASSERT_EQ(beta.status, 200);
  EXPECT_EQ(beta.json()["unknownLineCount"], 1);

  const Reply missing = gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "session not found");
  // A non-string key is a 400, while a well-formed unknown key is a 404.
  const Reply bad = gw.authed_post("/v1/sessions/detail", R"({"key":7})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "session detail needs a JSON key");

  // After the file is removed the index still knows gamma, so detail cannot answer 404 and reports
  // that the source cannot be read.
  std::filesystem::remove(index.session_path("gamma"));
  const Reply gone = gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:gamma"})");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.reason, "Internal Server Error");
  EXPECT_EQ(gone.error(), "session source cannot be read");
}

// Pinned and favorite are separate marks: setting or clearing one leaves the other as it was.
TEST(GatewayRoutes, MarksHideAndRestore) {
  IndexFixture index;
  Gateway gw(index);
  gw.pair_token();

  ASSERT_EQ(gw.authed_post("/v1/sessions/pinned", R"({"key":"claude-code:alpha","value":true})").status, 200);
  // Updates also accept the positional form [key, value].
  const Reply starred = gw.authed_post("/v1/sessions/favorite", R"(["claude-code:alpha",true])");
  ASSERT_EQ(starred.status, 200);
  EXPECT_EQ(starred.json()["session"]["favorite"], true);
  EXPECT_EQ(starred.json()["session"]["pinned"], true);
  const Reply unpinned = gw.authed_post("/v1/sessions/pinned", R"({"key":"claude-code:alpha","value":false})");
  EXPECT_EQ(unpinned.json()["session"]["favorite"], true);
  EXPECT_EQ(unpinned.json()["session"]["pinned"], false);
  // A non-boolean value is a 400 and an unknown key is a 404, each with its own message.
  for (const auto& [body, status, message] :
       {std::tuple<std::string, int, std::string>{R"({"key":"claude-code:alpha","value":"yes"})", 400,
                                                  "session update needs a JSON key and boolean value"},
        {R"({"key":"claude-code:nope","value":true})", 404, "session not found"}}) {
    const Reply r = gw.authed_post("/v1/sessions/favorite", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.error(), message) << body;
  }

  const Reply hidden = gw.authed_post("/v1/sessions/hide", R"({"key":"claude-code:alpha"})");
  ASSERT_EQ(hidden.status, 200);
  // The exact text depends on object keys coming out in sorted order, with "hidden" before "key".
  EXPECT_EQ(hidden.body, R"({"hidden":true,"key":"claude-code:alpha"})");
  // Hiding an already hidden session still answers 200.
  EXPECT_EQ(gw.authed_post("/v1/sessions/hide", R"({"key":"claude-code:alpha"})").status, 200);
  EXPECT_EQ(gw.authed_post("/v1/sessions/hide", "{}").error(), "hide needs a JSON key");
  const Reply list = gw.authed_get("/v1/sessions/hidden");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["sessions"].size(), 1u);
  EXPECT_EQ(list.json()["sessions"][0]["key"], "claude-code:alpha");
  // A hidden session records a positive hiddenAt.
  EXPECT_GT(list.json()["sessions"][0]["hiddenAt"].get<int64_t>(), 0);
  // Hidden sessions leave the listing, so the total drops from 3 to 2.
  EXPECT_EQ(gw.authed_get("/v1/sessions").json()["total"], 2);

  // An empty array carries no key and is refused.
  EXPECT_EQ(gw.authed_post("/v1/sessions/restore", "[]").error(), "restore needs a JSON key");
  const Reply restored = gw.authed_post("/v1/sessions/restore", R"({"key":"claude-code:alpha"})");
  ASSERT_EQ(restored.status, 200) << restored.raw;
  EXPECT_EQ(restored.body, R"({"key":"claude-code:alpha","restored":true})");
  EXPECT_EQ(gw.authed_get("/v1/sessions/hidden").body, R"({"sessions":[]})");
  const Reply back = gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:alpha"})");
  ASSERT_EQ(back.status, 200);
  // The favorite mark set before hiding is still there after restore.
  EXPECT_EQ(back.json()["session"]["favorite"], true) << "marks survive hiding";
  // After restore the listing total is back to 3.
  EXPECT_EQ(gw.authed_get("/v1/sessions").json()["total"], 3);
}

TEST(GatewayRoutes, McpAndInsights) {
  IndexFixture index;
  Gateway gw(index);
  gw.pair_token();

  // Answer keys come out sorted, with id, jsonrpc and then result.
  const Reply ping = gw.authed_post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // A message without an id is a notification: 204 and no body.
  const Reply note = gw.authed_post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 204);
  EXPECT_EQ(note.body, "");
  // An empty body is a JSON-RPC parse error (-32700) sent with HTTP 200, whereas invalid UTF-8
  // bytes are refused at the HTTP level with 400.
  const Reply not_json = gw.authed_post("/mcp", "");
  EXPECT_EQ(not_json.status, 200);
  EXPECT_EQ(not_json.json()["error"]["code"], -32700);
  const Reply bad_bytes = gw.authed_post("/mcp", "{\"x\":\"\xFF\"}");
  EXPECT_EQ(bad_bytes.status, 400);
  EXPECT_EQ(bad_bytes.error(), "MCP body must be UTF-8 JSON");
  // A tool call returns its answer as text content; the zebra search names beta.
  const Reply search = gw.authed_post(
      "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lirn_search","arguments":{"query":"zebra"}}})");
  ASSERT_EQ(search.status, 200);
  EXPECT_EQ(search.json()["result"]["isError"], false);
  EXPECT_THAT(search.json()["result"]["content"][0]["text"].get<std::string>(), HasSubstr("claude-code:beta"));

  const Reply insights = gw.authed_get("/v1/insights");
  ASSERT_EQ(insights.status, 200);
  const Json j = insights.json();
  // Insights has 17 top-level fields and 24 hourly buckets, and bucket 10 holds all three prompts.
  EXPECT_EQ(j.size(), 17u);
  EXPECT_EQ(j["sessions"], 3);
  EXPECT_EQ(j["prompts"], 3);
  EXPECT_EQ(j["hourly"].size(), 24u);
  EXPECT_EQ(j["hourly"][10], 3);
  EXPECT_EQ(j["asOf"].get<std::string>().size(), 10u);
  // Insights needs the token like every other /v1 route here.
  EXPECT_EQ(gw.get("/v1/insights").status, 401);
}

// Three messages that each hold a 32K run of one letter match the search at every
// offset: the search tool answers with them like with any other hit, within the
// gateway's read time.
TEST(GatewayRoutes, McpSearchAnswersOverLongRunsOfOneLetter) {
  IndexFixture index;
  // Adds a fourth session file named runs, with three user lines at distinct seconds, each
  // carrying a 32000-letter run.
  std::string runs;
  for (int i = 0; i < 3; ++i) {
    runs += IndexFixture::line("user", "2025-03-04T10:00:0" + std::to_string(i) + "Z",
                               "dump: " + std::string(32000, 'x') + " end");
  }
  fs::write_file(index.session_path("runs"), runs);
  {
    auto store = lirn::Store::open(index.db);
    lirn::NullEvents events;
    lirn::run_scan(lirn::create_adapters(), store, events, lirn::ScanMode::Incremental);
  }
  Gateway gw(index);
  gw.pair_token();
  const Reply search = gw.authed_post(
      "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lirn_search","arguments":{"query":"xxxxxxxx"}}})");
  // Only the first 300 characters of a failing body are printed, since the reply can be large.
  ASSERT_EQ(search.status, 200) << search.body.substr(0, 300);
  EXPECT_EQ(search.json()["result"]["isError"], false);
  const std::string text = search.json()["result"]["content"][0]["text"];
  EXPECT_THAT(text, HasSubstr("claude-code:runs"));
  // The hit is quoted with ** around a run of x's.
  EXPECT_THAT(text, HasSubstr("**xxxxxxxxxxxxxxxxxx**"));
}

// A megabyte value the client sends in a well-formed request is quoted in a short piece,
// however the answer carries it: a JSON-RPC error or a tool's text.
TEST(GatewayRoutes, McpAnswersQuoteAShortPieceOfLongValues) {
  // Each case puts a one-mebibyte value in a different field of an otherwise valid request and
  // expects only a short piece of it echoed back.
  IndexFixture index;
  Gateway gw(index);
  gw.pair_token();
  // 1 << 20 gives 1,048,576 letters.
  const std::string huge(size_t{1} << 20, 'v');
  // The quoted piece is 100 letters followed by an ellipsis character.
  const std::string cut = std::string(100, 'v') + "\u2026";
  // call wraps params in a tools/call request with id 1; tool fills params with a tool name and
  // its arguments.
  const auto call = [](const Json& params) {
    return lirn::dump_json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}});
  };
  const auto tool = [&](const char* name, const Json& arguments) {
    return call(Json{{"name", name}, {"arguments", arguments}});
  };
  const struct {
    const char* name;
    std::string body;
    std::string quote;  // how the text shows the cut value
  } cases[] = {
      {"method", lirn::dump_json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", huge}}), "Method not found: " + cut},
      {"tool", call(Json{{"name", huge}}), "Unknown tool: " + cut},
      {"agent", tool("lirn_search", {{"query", "zebra"}, {"agents", huge}}), "unknown agent `" + cut + "`;"},
      {"since", tool("lirn_list_sessions", {{"since", huge}}), "`since` not understood: `" + cut + "` ("},
      {"key", tool("lirn_get_session", {{"key", huge}}), "No session with key `" + cut + "`."},
      {"project", tool("lirn_search", {{"query", "zebra"}, {"project", huge}}),
       "No indexed project matches `" + cut + "`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = gw.authed_post("/mcp", c.body);
    ASSERT_EQ(reply.status, 200);
    // Under 8192 bytes proves the megabyte value was not echoed whole.
    EXPECT_LT(reply.body.size(), 8192u);
    const Json j = reply.json();
    // Protocol-level failures such as an unknown method come under error.message; tool failures
    // come as the text of the result content.
    const Json text = j.contains("error") ? j["error"]["message"] : j["result"]["content"][0]["text"];
    EXPECT_THAT(text.get<std::string>(), HasSubstr(c.quote));
  }
}

// --- Real clients -------------------------------------------------------------------

bool have(const std::string& program) {
  // Runs command -v through sh; exit status 0 means the program is on PATH.
  return run_program({"sh", "-c", "command -v " + program}).exit_code == 0;
}

// The gateway starts with a fixed pairing code and one allowed browser origin.
TEST(GatewayClients, Curl) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup.sh installs it)";
  IndexFixture index;
  const std::string origin = "http://localhost:8080";
  Gateway gw(index, {"--pairing-code", kCode, "--allow-origin", origin});
  // -sS hides progress but keeps errors, -i includes the status line and headers so parse_reply
  // can read them, and --max-time bounds each call at 20 seconds.
  const auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return parse_reply(r.out);
  };
  // Pairing with the code answers 201 with an accessToken, which later calls send as a bearer
  // header.
  const Reply paired = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                             R"({"code":")" + std::string(kCode) + R"("})", gw.url() + "/v1/pair"});
  ASSERT_EQ(paired.status, 201);
  const std::string bearer = "Authorization: Bearer " + paired.json()["accessToken"].get<std::string>();

  const Reply list = curl({"-H", bearer, gw.url() + "/v1/sessions"});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["total"], 3);
  // With --data-binary curl sends its default form content type, and the search still answers.
  const Reply search = curl({"-H", bearer, "--data-binary", R"({"query":"zebra"})", gw.url() + "/v1/sessions/search"});
  EXPECT_EQ(keys_of(search.json()["sessions"]), std::vector<std::string>{"claude-code:beta"});
  // --json sends the body with JSON Content-Type and Accept headers.
  const Reply detail = curl({"-H", bearer, "--json", R"({"key":"claude-code:alpha"})", gw.url() + "/v1/sessions/detail"});
  EXPECT_EQ(detail.status, 200);
  // A CORS preflight from the allowed origin gets 204 and the origin echoed back.
  const Reply pre = curl({"-X", "OPTIONS", "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: POST",
                          gw.url() + "/v1/sessions/search"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
  // A different port is a different origin, so the request is refused with 403 even with a valid
  // token.
  const Reply refused = curl({"-H", "Origin: http://localhost:8081", "-H", bearer, gw.url() + "/v1/sessions"});
  EXPECT_EQ(refused.status, 403);
  const Reply none = curl({gw.url() + "/v1/insights"});
  EXPECT_EQ(none.status, 401);

  // curl asks before a large body and waits for "100 Continue" (here up to 10 s).
  fs::TempDir dir("lirn-e2e-curl-");
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  // Trailing spaces are valid JSON whitespace; they only push the body to about 1.5 MB.
  fs::write_file(dir / "ping.json", ping + std::string(1'500'000, ' '));
  const auto began = std::chrono::steady_clock::now();
  Reply large = curl({"-H", bearer, "-H", "Expect: 100-continue", "--expect100-timeout", "10", "--data-binary",
                      "@" + (dir / "ping.json"), gw.url() + "/mcp"});
  // With -i, curl prints the interim 100 answer first, and the final reply sits in that reply's
  // body.
  EXPECT_EQ(large.status, 100) << "curl -i shows the interim answer first";
  large = parse_reply(large.body);
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, R"({"id":3,"jsonrpc":"2.0","result":{}})");
  // Under 5 s shows the gateway sent 100 Continue; otherwise curl would have waited out its 10 s
  // timeout first.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "curl waited for a 100 Continue";
}

TEST(GatewayClients, OfficialMcpClient) {
  if (!have("node")) GTEST_SKIP() << "Node.js is not installed";
  // The Node script and its installed SDK live under the source tree's tests/mcp_client directory.
  const std::string dir = std::string(LIRN_SOURCE_DIR) + "/tests/mcp_client";
  ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/setup.sh to install the MCP client package";
  IndexFixture index;
  Gateway gw(index);
  // The script gets the gateway URL, the pairing code and a search word, and may run for up to 60
  // seconds.
  const RunResult r = run_program({"node", dir + "/check.mjs", gw.url(), kCode, "frobnicator"}, {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << gw.err();
  // Parsing without exceptions yields a discarded value on bad output, which the is_object check
  // then reports along with the raw text.
  const Json seen = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << r.out;
  EXPECT_EQ(seen["server"], "lirn");
  EXPECT_EQ(seen["tools"],
            Json::array({"lirn_search", "lirn_list_sessions", "lirn_get_session", "lirn_list_projects"}));
  EXPECT_EQ(seen["isError"], false);
  EXPECT_THAT(seen["text"].get<std::string>(), HasSubstr("claude-code:alpha"));
  // The gateway's error stream logs the client's initialized notification.
  EXPECT_THAT(gw.err(), HasSubstr("lirn-mcp: client initialized"));
}

}  // namespace
}  // namespace e2e
