/*
 * Drives the gateway's routes through GatewayService::respond, against a real store in a temporary
 * directory and stub adapters that read no files. The fixture builds a roster whose adapters of
 * one host sit together, writes five session rows and sends every call with the bearer token it
 * registered. The tests check which adapter parses a detail, that a restore whose refresh cannot
 * remove rows answers 500 and logs why, and that no session of a remote host outlives its removal
 * or disabling mid-refresh. Further tests check that every route in the table answers preflight
 * without a token, and that a lock poisoned by a throwing holder refuses later lockers.
 */
#include "lirn/gateway/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "lirn/gateway/service.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/env_guard.hpp"

namespace lirn::gateway {
namespace {

// An adapter of one agent, host and data root; its transcript names the adapter.
class RootedAdapter final : public AgentAdapter {
 public:
  RootedAdapter(AgentId agent, std::string host, std::string root)
      : agent_(agent), host_(std::move(host)), root_(std::move(root)) {}
  AgentId agent() const override { return agent_; }
  std::string host() const override { return host_; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override { return {}; }
  ParsedSession parse_session(const SessionFileRef&) const override { throw Error("not used"); }
  // A path ending in broken.jsonl throws, which the detail route turns into 409; any other path
  // yields one message naming this adapter's root and 3 unknown lines.
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override {
    if (ref.path.ends_with("broken.jsonl")) throw Error("unreadable");
    ParsedTranscript t;
    TranscriptMessage m;
    m.text = "read by " + root_;
    t.messages.push_back(m);
    t.unknown_lines = 3;
    return t;
  }
  std::vector<std::string> data_roots() const override { return {root_}; }
  AdapterPtr with_custom_root(const std::string& root) const override {
    return std::make_unique<RootedAdapter>(agent_, host_, root);
  }

 private:
  AgentId agent_;
  std::string host_, root_;
};

struct RoutesFixture : ::testing::Test {
  fs::TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "lirn.db");
  std::shared_ptr<GatewayService> service;
  std::string token = "test-token";

  void SetUp() override {
    std::vector<AdapterPtr> adapters;
    // Two local Codex adapters with different roots, then the "box" host's Codex and Pi: each
    // host's adapters are contiguous, as the detail route's walk over runs of one host needs.
    adapters.push_back(std::make_unique<RootedAdapter>(AgentId::Codex, "", "/default/codex"));
    adapters.push_back(std::make_unique<RootedAdapter>(AgentId::Codex, "", "/custom/codex"));
    adapters.push_back(std::make_unique<RootedAdapter>(AgentId::Codex, "box", "/remotes/box/.codex"));
    adapters.push_back(std::make_unique<RootedAdapter>(AgentId::Pi, "box", "/remotes/box/.pi"));
    PairingState pairing;
    pairing.code_expires = Clock::now() + kCodeLifetime;
    pairing.tokens[token] = Clock::now() + kTokenLifetime;
    service = std::make_shared<GatewayService>(store, std::vector<std::string>{"http://ok"},
                                               GatewayRoster{tools::McpServer(std::move(adapters), store)},
                                               std::move(pairing));
    // "b" lies under the custom root, "d" under it too but unreadable, and "e" is a grok session
    // for which no adapter exists; the last two must answer 409.
    add("codex", "", "a", "/default/codex/a.jsonl");
    add("codex", "", "b", "/custom/codex/deep/b.jsonl");
    add("codex", "box", "c", "/remotes/box/.codex/c.jsonl");
    add("codex", "", "d", "/custom/codex/broken.jsonl");
    add("grok", "", "e", "/grok/e.jsonl");
  }

  void add(std::string_view agent, std::string host, std::string native, std::string path) {
    SessionMeta m;
    m.agent = *AgentId::from_str(agent);
    m.host = std::move(host);
    m.native_id = std::move(native);
    // Keys come out as "codex:a" for the empty host and "codex:box:c" for "box", the forms the
    // tests send.
    m.key = session_key(m.agent, m.host, m.native_id);
    m.file_path = std::move(path);
    m.title = m.native_id;
    m.updated_at = 1000;
    ASSERT_TRUE(store->write_session_guarded(m, 1, {}));
  }

  HttpResponse call(std::string method, std::string path, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    req.headers["authorization"] = "Bearer " + token;
    return service->respond(req);
  }
};

TEST_F(RoutesFixture, DetailIsParsedByTheAdapterOwningTheSource) {
  const std::pair<std::string, std::string> cases[] = {
      {"codex:a", "read by /default/codex"},
      {"codex:b", "read by /custom/codex"},
      {"codex:box:c", "read by /remotes/box/.codex"},
  };
  for (const auto& [key, text] : cases) {
    // "codex:b" must be read by /custom/codex, not by the default Codex adapter that comes first
    // in the run.
    const auto r = call("POST", "/v1/sessions/detail", dump_json(Json{{"key", key}}));
    ASSERT_EQ(r.status, 200) << key << r.body;
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j["messages"][0]["text"], text) << key;
    EXPECT_EQ(j["unknownLineCount"], 3);
    EXPECT_EQ(j["session"]["key"], key);
  }
  for (const char* key : {"codex:d", "grok:e"}) {
    const auto r = call("POST", "/v1/sessions/detail", dump_json(Json{{"key", key}}));
    EXPECT_EQ(r.status, 409) << key;
    EXPECT_EQ(r.body, R"({"error":"session source cannot be read"})");
  }
}

// The refresh after a restore went on past failed writes: the index now lags its
// sources, and the answer must say so rather than succeed.
TEST_F(RoutesFixture, ARefreshWhoseRemovalsFailIsNotASuccess) {
  {
    auto conn = sql::Connection::open(dir / "lirn.db", sql::OpenMode::ReadWrite);
    // Aborts every DELETE on sessions with "held", so each removal the refresh attempts fails.
    conn.exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'held'); END;");
  }
  // None of the five sources is listed any more, and none can be removed.
  ::testing::internal::CaptureStderr();
  // The restore succeeds, then its refresh finds no source files, since RootedAdapter lists none,
  // so it tries to remove all five rows and every removal fails.
  const auto r = call("POST", "/v1/sessions/restore", dump_json(Json{{"key", "codex:a"}}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"session restored but index refresh failed"})");
  EXPECT_NE(log.find("[scanner] remove failed /default/codex/a.jsonl: held"), std::string::npos) << log;
  EXPECT_NE(log.find("lirn-gateway: index refresh after a restore failed: 0 session writes and 5 removals failed"),
            std::string::npos)
      << log;
  // The trigger kept all five rows.
  EXPECT_EQ(store->list_sessions(SessionFilter{}).second, 5);
}

// A remote host's adapter listing `count` sessions; the parse of the middle one first
// runs `meanwhile`, as a request served beside the scan would.
class HostAdapter final : public AgentAdapter {
 public:
  HostAdapter(std::string host, int count, std::function<void()> meanwhile)
      : host_(std::move(host)), count_(count), meanwhile_(std::move(meanwhile)) {}
  AgentId agent() const override { return AgentId::Codex; }
  std::string host() const override { return host_; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override {
    std::vector<SessionFileRef> refs;
    for (int i = 0; i < count_; ++i) {
      // Native ids s0, s1, …, paths under the host's mirror root, mtimes 1000 + i.
      refs.push_back({"s" + std::to_string(i), root() + "/s" + std::to_string(i) + ".jsonl", 1000 + i, 10,
                      AgentId::Codex});
    }
    return refs;
  }
  ParsedSession parse_session(const SessionFileRef& ref) const override {
    // The counter reaches count_ / 2 exactly once: with 40 sessions the 20th parse runs meanwhile,
    // with 4 the 2nd runs a no-op.
    if (++parsed_ == count_ / 2) meanwhile_();
    ParsedSession out;
    out.meta.agent = AgentId::Codex;
    out.meta.host = host_;
    out.meta.native_id = ref.native_id;
    out.meta.key = session_key(out.meta.agent, host_, ref.native_id);
    out.meta.file_path = ref.path;
    out.meta.title = ref.native_id;
    out.meta.updated_at = ref.mtime_ms;
    out.units.push_back({std::nullopt, 0, Role::User, ref.mtime_ms, "text of " + ref.native_id});
    return out;
  }
  ParsedTranscript parse_transcript(const SessionFileRef&) const override { throw Error("not used"); }
  std::vector<std::string> data_roots() const override { return {root()}; }
  AdapterPtr with_custom_root(const std::string&) const override { throw Error("not used"); }

 private:
  std::string root() const { return "/remotes/" + host_ + "/.codex"; }
  std::string host_;
  int count_;
  std::function<void()> meanwhile_;
  // Mutable because parse_session is const; atomic, so the count holds even if parses run on
  // several threads.
  mutable std::atomic<int> parsed_{0};
};

// A host removed, or disabled, while a refresh reads its mirror with the roster taken
// before: none of its sessions is left, neither those indexed before nor those the
// refresh writes after the removal cleared them.
TEST(RemoteHostRoutes, NoSessionOfAHostOutlivesItsRemovalDuringARefresh) {
  const std::pair<std::string, std::string> changes[] = {
      {"/v1/remotes/remove", R"({"name":"box"})"},
      {"/v1/remotes/enabled", R"({"name":"box","enabled":false})"},
  };
  for (const auto& [path, body] : changes) {
    fs::TempDir dir;
    // Points LIRN_HOME into this pass's temporary directory, so each change works on fresh state.
    const testing::EnvGuard home("LIRN_HOME", dir / "home");
    auto store = Store::open(dir / "lirn.db");
    store->add_remote_host("box");
    store->add_remote_host("other");
    std::shared_ptr<GatewayService> service;
    // Captures service by reference: it is assigned below, before the refresh can call this.
    const auto change = [&] {
      HttpRequest req;
      req.method = "POST";
      req.path = path;
      req.body = body;
      req.headers["authorization"] = "Bearer t";
      // Uses token "t", registered in the pairing state below.
      EXPECT_EQ(service->respond(req).status, 200) << path;
    };
    std::vector<AdapterPtr> adapters;
    adapters.push_back(std::make_unique<HostAdapter>("box", 40, change));
    adapters.push_back(std::make_unique<HostAdapter>("other", 4, [] {}));
    PairingState pairing;
    pairing.tokens["t"] = Clock::now() + kTokenLifetime;
    service = std::make_shared<GatewayService>(store, std::vector<std::string>{},
                                               GatewayRoster{tools::McpServer(std::move(adapters), store)},
                                               std::move(pairing));

    // Box is removed or disabled halfway through its own parses, yet the refresh must report no
    // failure.
    const auto refresh = service->refresh_index();
    EXPECT_EQ(refresh.failure, std::nullopt) << path;
    const auto counts = store->host_counts();
    // counts.at("box") is evaluated only when the expectation fails, and then the key exists.
    EXPECT_FALSE(counts.contains("box")) << path << ": " << counts.at("box") << " sessions left";
    // The other host's four sessions stay untouched by box's change.
    EXPECT_EQ(counts.at("other"), 4) << path;
  }
}

TEST_F(RoutesFixture, EveryTablePathAnswersPreflightWithoutAToken) {
  for (const Route& route : route_table()) {
    HttpRequest req;
    req.method = "OPTIONS";
    req.path = std::string(route.path);
    req.headers["origin"] = "http://ok";
    // An OPTIONS request from the allowed origin gets 204 and the CORS origin with no token sent.
    const auto r = service->respond(req);
    EXPECT_EQ(r.status, 204) << route.path;
    EXPECT_EQ(r.cors_origin, "http://ok");
    // GET becomes POST and anything else GET, so the path with a method it lacks must answer 404.
    req.method = route.method == "GET" ? "POST" : "GET";
    EXPECT_EQ(service->respond(req).status, 404) << route.path;
    req.method = std::string(route.method);
    // With its own method but no token and an empty body, an open route is refused as a bad
    // request (400) and any other as unauthorized (401).
    EXPECT_EQ(service->respond(req).status, route.access == Access::Open ? 400 : 401) << route.path;
  }
}

TEST(PoisonMutex, AFailedHolderPoisonsTheLock) {
  // The name given here opens the message a poisoned lock throws.
  PoisonMutex<int> m("gateway roster lock", 1);
  EXPECT_EQ(*m.lock(), 1);
  try {
    // The guard is still held when the Error leaves the block; that is what poisons the lock.
    auto held = m.lock();
    *held = 2;
    throw Error("route failed");
  } catch (const Error&) {
  }
  try {
    auto again = m.lock();
    // Reached only if locking a poisoned lock did not throw.
    ADD_FAILURE() << "locked a poisoned lock";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "gateway roster lock is poisoned");
  }
}

}  // namespace
}  // namespace lirn::gateway
