// End-to-end tests of lirn-gateway's remote-host routes: the built program over a
// fixture index, with fake ssh and rsync first on its PATH, so nothing leaves the machine.
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "gateway_e2e_harness.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_remote_tools.hpp"
#include "tests/support/store_fixture.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

// A gateway over the fixture index whose ssh and rsync are the fakes.
struct RemoteGateway {
  // A umask that lets others read what is created, as a shared folder's often does.
  lirn::testing::UmaskGuard umask{022};
  IndexFixture index;
  lirn::testing::FakeRemoteTools tools;
  Gateway gw{index, {"--pairing-code", kCode}, {{"PATH", tools.path_env()}}};
  std::string remotes = fs::join(index.dir.path(), "index/remotes");

  explicit RemoteGateway(lirn::testing::Rsync rsync = lirn::testing::Rsync::Fake) : tools(rsync) { gw.pair_token(); }
  // The gateway given the index by a path relative to the folder it starts in (this
  // process's); a later "--db" wins.
  struct RelativeDb {};
  explicit RemoteGateway(RelativeDb)
      : gw(index, {"--pairing-code", kCode, "--db", stdfs::relative(index.db).string()},
           {{"PATH", tools.path_env()}}) {
    gw.pair_token();
  }

  // A Claude Code session on a fake remote host.
  void remote_session(const std::string& host, const std::string& id, const std::string& project,
                      const std::string& text) const {
    Json line{{"type", "user"},
              {"cwd", project},
              {"timestamp", "2025-04-01T09:00:00Z"},
              {"message", {{"role", "user"}, {"content", text}}}};
    tools.write(host, ".claude/projects/p/" + id + ".jsonl", lirn::dump_json(line) + "\n");
  }
  Json host(const Reply& r, const std::string& name) const {
    const Json body = r.json();
    for (const auto& h : body["hosts"]) {
      if (h["name"] == name) return h;
    }
    return nullptr;
  }
  void sql(const std::string& statements) const {
    auto conn = lirn::sql::Connection::open(index.db, lirn::sql::OpenMode::ReadWrite);
    conn.exec(statements);
  }
  // Holds the index's write lock from a connection of its own, as another process would.
  lirn::sql::Connection hold_write_lock() const {
    auto conn = lirn::sql::Connection::open(index.db, lirn::sql::OpenMode::ReadWrite);
    conn.exec("BEGIN IMMEDIATE");
    return conn;
  }
  std::vector<std::string> session_keys() const {
    std::vector<std::string> keys;
    const Json body = gw.authed_get("/v1/sessions").json();
    for (const auto& s : body["sessions"]) keys.push_back(s["key"]);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

TEST(GatewayRemote, EveryRouteNeedsAToken) {
  RemoteGateway rg;
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/v1/remotes"},          {"POST", "/v1/remotes/add"},     {"POST", "/v1/remotes/remove"},
      {"POST", "/v1/remotes/enabled"}, {"GET", "/v1/remote/projects"}, {"POST", "/v1/remote/sync"}};
  for (const auto& [method, path] : routes) {
    const Reply r = rg.gw.send(make_request(method, path, method == "POST" ? std::optional<std::string_view>("{}")
                                                                           : std::nullopt));
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.error(), "valid bearer token required") << path;
  }
  EXPECT_TRUE(rg.tools.calls().empty());
}

TEST(GatewayRemote, HostLifecycle) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  EXPECT_EQ(gw.authed_get("/v1/remotes").body, R"({"hosts":[]})");
  EXPECT_EQ(gw.authed_get("/v1/remote/projects").body, R"({"projects":[]})");

  // Adding.
  const Reply added = gw.authed_post("/v1/remotes/add", R"({"name":"dev-box"})");
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(added.body,
            R"({"hosts":[{"enabled":true,"lastSyncAt":null,"lastSyncError":null,"name":"dev-box","sessionCount":0}]})");
  EXPECT_EQ(gw.authed_post("/v1/remotes/add", R"(["dev-box"])").body, added.body);
  for (const std::string bad : {"dev box", "-oProxyCommand=x", "../up", "@dev", ""}) {
    const Reply r = gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", bad}}));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "invalid remote host name") << bad;
  }
  for (const std::string bad : {"", "{}", R"({"name":5})", "[]"}) {
    const Reply r = gw.authed_post("/v1/remotes/add", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "remote host needs a JSON name") << bad;
  }
  EXPECT_EQ(gw.authed_get("/v1/remotes").body, added.body);
  EXPECT_TRUE(rg.tools.calls().empty()) << "adding copies nothing";

  // Syncing mirrors the host and indexes its sessions under keys that carry it.
  rg.remote_session("dev-box", "rs1", "/srv/api", "Why does the remote build flake?");
  rg.remote_session("dev-box", "rs2", "/srv/web", "Tune the remote cache");
  const Reply synced = gw.authed_post("/v1/remote/sync", "{}");
  ASSERT_EQ(synced.status, 200) << synced.raw;
  const Json dev = rg.host(synced, "dev-box");
  EXPECT_GT(dev["lastSyncAt"].get<int64_t>(), 0);
  EXPECT_EQ(dev["lastSyncError"], nullptr);
  EXPECT_EQ(dev["sessionCount"], 2);
  EXPECT_TRUE(stdfs::exists(rg.remotes + "/dev-box/.claude/projects/p/rs1.jsonl"));
  EXPECT_THAT(lirn::testing::loose_entries(rg.remotes), ::testing::IsEmpty()) << "as private as the index";
  EXPECT_EQ(rg.session_keys(), (std::vector<std::string>{"claude-code:alpha", "claude-code:beta",
                                                         "claude-code:dev-box:rs1", "claude-code:dev-box:rs2",
                                                         "claude-code:gamma"}));
  EXPECT_EQ(gw.authed_get("/v1/remote/projects").body,
            R"({"projects":[{"host":"dev-box","path":"/srv/api"},{"host":"dev-box","path":"/srv/web"}]})");

  // The rebuilt roster reads the mirror: a live transcript and an MCP tool call.
  const Reply detail = gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:dev-box:rs1"})");
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.json()["session"]["host"], "dev-box");
  EXPECT_EQ(detail.json()["messages"][0]["text"], "Why does the remote build flake?");
  const Reply tool = gw.authed_post(
      "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lirn_get_session","arguments":{"key":"claude-code:dev-box:rs2"}}})");
  ASSERT_EQ(tool.status, 200);
  EXPECT_EQ(tool.json()["result"]["isError"], false) << tool.body;
  EXPECT_THAT(tool.json()["result"]["content"][0]["text"].get<std::string>(), HasSubstr("Tune the remote cache"));

  // Disabling drops its sessions at once, keeps its mirror, and refuses syncs naming it.
  const Reply off = gw.authed_post("/v1/remotes/enabled", R"({"name":"dev-box","enabled":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(rg.host(off, "dev-box")["enabled"], false);
  EXPECT_EQ(rg.host(off, "dev-box")["sessionCount"], 0);
  EXPECT_EQ(rg.host(off, "dev-box")["lastSyncAt"], dev["lastSyncAt"]);
  EXPECT_TRUE(stdfs::exists(rg.remotes + "/dev-box/.claude/projects/p/rs1.jsonl"));
  EXPECT_EQ(rg.session_keys().size(), 3u);
  const size_t calls = rg.tools.calls().size();
  const Reply refused = gw.authed_post("/v1/remote/sync", R"({"hosts":["dev-box"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "hosts must be enabled Lirn remote hosts");
  ASSERT_EQ(gw.authed_post("/v1/remote/sync", R"({"hosts":[]})").status, 200);
  EXPECT_EQ(rg.tools.calls().size(), calls) << "a disabled host is not mirrored";
  EXPECT_EQ(rg.session_keys().size(), 3u);
  for (const std::string bad : {R"({"name":"dev-box","enabled":"false"})", R"({"enabled":true})", "", "[\"dev-box\"]"}) {
    const Reply r = gw.authed_post("/v1/remotes/enabled", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "remote host update needs name and enabled") << bad;
  }
  const Reply unknown = gw.authed_post("/v1/remotes/enabled", R"(["no-such-box",false])");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, gw.authed_get("/v1/remotes").body);

  // Enabling again and syncing brings the sessions back.
  ASSERT_EQ(gw.authed_post("/v1/remotes/enabled", R"(["dev-box",true])").status, 200);
  const Reply again = gw.authed_post("/v1/remote/sync", R"({"hosts":["dev-box"]})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(rg.host(again, "dev-box")["sessionCount"], 2);

  // Removing drops its sessions, its row and its mirror; what Lirn did not make stays:
  // a file, the user's folders, even one that looks like a mirror.
  fs::write_file(rg.remotes + "/old-box/.codex/sessions/x.jsonl", "{}");
  fs::write_file(rg.remotes + "/photos/cat.jpg", "mine");
  fs::write_file(rg.remotes + "/README", "a plain file stays");
  for (const std::string bad : {"", R"({"name":null})"}) {
    const Reply r = gw.authed_post("/v1/remotes/remove", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "remote host needs a JSON name") << bad;
  }
  const Reply removed = gw.authed_post("/v1/remotes/remove", R"({"name":"dev-box"})");
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body, R"({"hosts":[]})");
  EXPECT_FALSE(stdfs::exists(rg.remotes + "/dev-box"));
  EXPECT_TRUE(stdfs::exists(rg.remotes + "/old-box/.codex/sessions/x.jsonl"));
  EXPECT_TRUE(stdfs::exists(rg.remotes + "/photos/cat.jpg"));
  EXPECT_TRUE(stdfs::exists(rg.remotes + "/README"));
  EXPECT_EQ(rg.session_keys().size(), 3u);
  EXPECT_EQ(gw.authed_get("/v1/remote/projects").body, R"({"projects":[]})");
  EXPECT_EQ(gw.authed_post("/v1/remotes/remove", R"({"name":"never-added"})").status, 200);
  EXPECT_EQ(gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:dev-box:rs1"})").status, 404);
}

TEST(GatewayRemote, SyncRequestsAndFailingHosts) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  for (const char* name : {"dev-box", "gone-box", "me@build_01"}) {
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", name}})).status, 200);
  }
  rg.remote_session("dev-box", "d1", "/srv/a", "first");
  rg.remote_session("me@build_01", "b1", "/srv/b", "second");
  rg.tools.unreachable("gone-box");

  struct Bad {
    std::string body;
    std::string message;
  };
  const Bad bad[] = {
      {"", "sync request needs a JSON hosts array"},
      {R"({"hosts":"dev-box"})", "sync request needs a JSON hosts array"},
      {R"({"hosts":[1]})", "sync request needs a JSON hosts array"},
      {R"(["dev-box"])", "sync request needs a JSON hosts array"},
      {R"({"hosts":["dev-box","dev-box"]})", "hosts must be enabled Lirn remote hosts"},
      {R"({"hosts":["dev-box","other"]})", "hosts must be enabled Lirn remote hosts"},
      {R"({"hosts":["DEV-BOX"]})", "hosts must be enabled Lirn remote hosts"},
  };
  for (const auto& b : bad) {
    const Reply r = gw.authed_post("/v1/remote/sync", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.error(), b.message) << b.body;
  }
  EXPECT_TRUE(rg.tools.calls().empty()) << "a refused request mirrors nothing";

  const Reply first = gw.authed_post("/v1/remote/sync", "{}");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(rg.host(first, "dev-box")["sessionCount"], 1);
  EXPECT_EQ(rg.host(first, "me@build_01")["sessionCount"], 1);
  EXPECT_EQ(rg.host(first, "gone-box")["lastSyncError"],
            "ssh exited with 255: ssh: Could not resolve hostname gone-box: Name or service not known");
  EXPECT_EQ(rg.host(first, "gone-box")["lastSyncAt"], nullptr);
  EXPECT_TRUE(stdfs::exists(rg.remotes + "/me@build_01/.claude/projects/p/b1.jsonl"));
  const auto keys = rg.session_keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "claude-code:me@build_01:b1"), keys.end());

  // Every host failing still answers 200, each keeping its last success.
  rg.tools.unreachable("dev-box");
  rg.tools.plan_rsync("me@build_01", {"denied"});
  const Reply failing = gw.authed_post("/v1/remote/sync", R"([["me@build_01","dev-box","gone-box"]])");
  ASSERT_EQ(failing.status, 200) << failing.raw;
  EXPECT_THAT(rg.host(failing, "dev-box")["lastSyncError"].get<std::string>(), StartsWith("ssh exited with 255: "));
  EXPECT_EQ(rg.host(failing, "dev-box")["lastSyncAt"], rg.host(first, "dev-box")["lastSyncAt"]);
  EXPECT_THAT(rg.host(failing, "me@build_01")["lastSyncError"].get<std::string>(),
              StartsWith("rsync exited with 23: "));
  EXPECT_EQ(rg.host(failing, "dev-box")["sessionCount"], 1) << "the mirror is kept";
}

TEST(GatewayRemote, HostileStoredNamesStartNothing) {
  RemoteGateway rg;
  ASSERT_EQ(rg.gw.authed_post("/v1/remotes/add", R"({"name":"dev-box"})").status, 200);
  rg.remote_session("dev-box", "d1", "/srv/a", "first");
  // Rows another program wrote, which the gateway itself would never store.
  rg.sql(
      "INSERT INTO remote_hosts(name, enabled, added_at) VALUES ('-oProxyCommand=touch /tmp/lirn-pwned', 1, 1),"
      " ('../../outside', 1, 2), ('x;reboot', 1, 3);");
  const Reply r = rg.gw.authed_post("/v1/remote/sync", "{}");
  ASSERT_EQ(r.status, 200) << r.raw;
  for (const char* name : {"-oProxyCommand=touch /tmp/lirn-pwned", "../../outside", "x;reboot"}) {
    EXPECT_EQ(rg.host(r, name)["lastSyncError"], "invalid host name") << name;
  }
  EXPECT_EQ(rg.host(r, "dev-box")["lastSyncError"], nullptr);
  for (const auto& call : rg.tools.calls()) {
    for (const auto& arg : call.args) {
      EXPECT_THAT(arg, ::testing::Not(HasSubstr("outside"))) << call.program;
      EXPECT_THAT(arg, ::testing::Not(HasSubstr("ProxyCommand"))) << call.program;
      EXPECT_THAT(arg, ::testing::Not(HasSubstr("reboot"))) << call.program;
    }
  }
  EXPECT_EQ(rg.tools.count("ssh"), 1u);
  EXPECT_FALSE(stdfs::exists(fs::join(rg.index.dir.path(), "outside")));
  std::vector<std::string> entries;
  for (const auto& e : stdfs::directory_iterator(rg.remotes)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, (std::vector<std::string>{"dev-box"}));
  // The roster left them out too: only dev-box's sessions are indexed remotely.
  EXPECT_EQ(rg.host(r, "dev-box")["sessionCount"], 1);
}

// The remote home links to this machine's own sessions, absolutely and climbing out
// with ".."; the mirror also holds such a link from an earlier sync that copied links.
// The system's rsync runs through the ssh stand-in.
TEST(GatewayRemote, LinksInARemoteHomeBringNoLocalSessions) {
  RemoteGateway rg(lirn::testing::Rsync::Real);
  auto& gw = rg.gw;
  ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"dev-box"})").status, 200);
  rg.remote_session("dev-box", "own", "/srv/a", "the host's own session");
  const std::string projects = rg.tools.home("dev-box") + "/.claude/projects";
  stdfs::create_directory_symlink(rg.index.project_dir, projects + "/abs");
  stdfs::create_directory_symlink(stdfs::relative(rg.index.project_dir, projects), projects + "/climb");
  stdfs::create_directories(rg.remotes + "/dev-box/.claude/projects");
  stdfs::create_directory_symlink(rg.index.project_dir, rg.remotes + "/dev-box/.claude/projects/abs");
  const auto local_mode = stdfs::status(rg.index.project_dir).permissions();

  const Reply synced = gw.authed_post("/v1/remote/sync", "{}");
  ASSERT_EQ(synced.status, 200) << synced.raw;
  EXPECT_EQ(rg.host(synced, "dev-box")["lastSyncError"], nullptr);
  EXPECT_EQ(rg.host(synced, "dev-box")["sessionCount"], 1);
  EXPECT_EQ(rg.session_keys(), (std::vector<std::string>{"claude-code:alpha", "claude-code:beta",
                                                         "claude-code:dev-box:own", "claude-code:gamma"}));
  EXPECT_EQ(gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:dev-box:alpha"})").status, 404);
  EXPECT_FALSE(stdfs::is_symlink(rg.remotes + "/dev-box/.claude/projects/climb"));
  // The mirror, made open to others by an earlier sync, is the owner's alone; the local
  // folder its old link led to keeps its mode.
  EXPECT_THAT(lirn::testing::loose_entries(rg.remotes), ::testing::IsEmpty());
  EXPECT_EQ(stdfs::status(rg.index.project_dir).permissions(), local_mode);
}

// A mirrored store the index refresh cannot read (a view in a table's place) shows in
// that host's outcome of the sync answer, which stays 200 with the copy's time; the
// sessions indexed from it earlier are kept, and the next sync that reads it clears it.
TEST(GatewayRemote, AMirroredStoreTheIndexCannotReadShowsInTheSyncAnswer) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  for (const char* name : {"dev-box", "ok-box"}) {
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", name}})).status, 200);
  }
  const std::string store = rg.tools.home("dev-box") + "/.hermes/state.db";
  lirn::testing::fixture_store(store, {"hermes/root.sql"});
  rg.remote_session("ok-box", "o1", "/srv/o", "fine");
  const Reply first = gw.authed_post("/v1/remote/sync", "{}");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(rg.host(first, "dev-box")["lastSyncError"], nullptr);
  const Json indexed = rg.host(first, "dev-box")["sessionCount"];
  EXPECT_GT(indexed.get<int>(), 0);

  lirn::sql::Connection::open(store, lirn::sql::OpenMode::ReadWrite)
      .exec("ALTER TABLE messages RENAME TO m2; CREATE VIEW messages AS SELECT * FROM m2;");
  const Reply synced = gw.authed_post("/v1/remote/sync", "{}");
  ASSERT_EQ(synced.status, 200) << synced.raw;
  const Json dev = rg.host(synced, "dev-box");
  ASSERT_TRUE(dev["lastSyncError"].is_string()) << synced.body;
  EXPECT_THAT(dev["lastSyncError"].get<std::string>(),
              StartsWith("the host was mirrored, but the index could not read .hermes/state.db: "));
  EXPECT_GT(dev["lastSyncAt"].get<int64_t>(), 0);
  EXPECT_GE(dev["lastSyncAt"].get<int64_t>(), rg.host(first, "dev-box")["lastSyncAt"].get<int64_t>());
  EXPECT_EQ(dev["sessionCount"], indexed);
  EXPECT_EQ(rg.host(synced, "ok-box")["lastSyncError"], nullptr);
  EXPECT_THAT(gw.err(), HasSubstr("[scanner] could not read " + rg.remotes + "/dev-box/.hermes/state.db: "));

  lirn::sql::Connection::open(store, lirn::sql::OpenMode::ReadWrite)
      .exec("DROP VIEW messages; ALTER TABLE m2 RENAME TO messages;");
  const Reply mended = gw.authed_post("/v1/remote/sync", R"({"hosts":["dev-box"]})");
  ASSERT_EQ(mended.status, 200) << mended.raw;
  EXPECT_EQ(rg.host(mended, "dev-box")["lastSyncError"], nullptr);
  EXPECT_EQ(rg.host(mended, "dev-box")["sessionCount"], indexed);
}

// Links at "remotes" or a host's mirror, and the user's folders beside the mirrors:
// the sync of a host whose mirror lies behind a link is refused with the reason (on
// its answer and on standard error), and neither a sync nor a removal writes, changes
// or deletes anything outside Lirn's own mirrors.
TEST(GatewayRemote, NothingOutsideItsOwnMirrorsIsTouched) {
  const std::string refused = " is a symbolic link, which Lirn never follows to a mirror";
  struct Case {
    std::string name;
    std::string link;  // where the link to the user's folder is planted, "" for none
  };
  const Case cases[] = {{"remotes a link", "remotes"}, {"a mirror a link", "remotes/dev-box"}, {"no link", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteGateway rg;
    auto& gw = rg.gw;
    const std::string index_dir = fs::join(rg.index.dir.path(), "index");
    const std::string user = fs::join(rg.index.dir.path(), "user");
    fs::write_file(user + "/Documents/letter.txt", "mine");
    fs::write_file(user + "/photos/cat.jpg", "mine");
    fs::write_file(user + "/dev-box/.claude/projects/mine/keep.jsonl", "mine");
    stdfs::create_directories(rg.remotes);
    if (c.link == "remotes") stdfs::remove(rg.remotes);
    if (c.link.empty()) {
      // The user's own folder beside the mirrors.
      stdfs::rename(user + "/photos", rg.remotes + "/photos");
    } else {
      stdfs::create_directory_symlink(c.link == "remotes" ? user : user + "/dev-box", fs::join(index_dir, c.link));
    }
    const std::string watched = c.link.empty() ? rg.remotes + "/photos" : user;
    const auto before = lirn::testing::tree_state(watched);
    for (const char* name : {"dev-box", "other-box"}) {
      ASSERT_EQ(gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", name}})).status, 200);
      rg.remote_session(name, std::string(name) + "-s", "/srv/a", "remote");
    }

    const Reply synced = gw.authed_post("/v1/remote/sync", "{}");
    ASSERT_EQ(synced.status, 200) << synced.raw;
    const Json dev_error = rg.host(synced, "dev-box")["lastSyncError"];
    if (c.link.empty()) {
      EXPECT_EQ(dev_error, nullptr);
      EXPECT_EQ(rg.host(synced, "dev-box")["sessionCount"], 1);
    } else {
      const std::string why = "cannot create cache dir " + rg.remotes + "/dev-box: " + fs::join(index_dir, c.link) + refused;
      EXPECT_EQ(dev_error, why);
      EXPECT_THAT(gw.err(), HasSubstr("lirn-gateway: dev-box is not mirrored: " + why + "\n"));
    }
    EXPECT_EQ(rg.host(synced, "other-box")["lastSyncError"] == nullptr, c.link != "remotes");
    EXPECT_EQ(lirn::testing::tree_state(watched), before);

    ASSERT_EQ(gw.authed_post("/v1/remotes/remove", R"({"name":"other-box"})").status, 200);
    EXPECT_EQ(lirn::testing::tree_state(watched), before);
    EXPECT_FALSE(fs::exists(rg.remotes + "/other-box", fs::Follow::NoLinks));
  }
}

// A mirror the sync refuses is read for nothing, by the gateway's refresh and by
// lirn-cli alike: a link at "remotes" or at the mirror, before the first sync and after
// a good one, and a folder of the user's in the mirror's place. The refusal is the
// host's lastSyncError, said once; what was indexed from the good mirror is kept, its
// transcript unread; the user's files are neither indexed, served nor changed.
TEST(GatewayRemote, ARefusedMirrorIsReadForNothing) {
  const std::string link = " is a symbolic link, which Lirn never follows to a mirror";
  struct Case {
    std::string name;
    std::string level;  // what becomes a link to the user's folder; "" puts the user's folder in the mirror's place
    bool synced;        // a good sync came first
  };
  const Case cases[] = {
      {"remotes a link, before the first sync", "remotes", false},
      {"the mirror a link, before the first sync", "remotes/dev-box", false},
      {"remotes a link, after a good sync", "remotes", true},
      {"the mirror a link, after a good sync", "remotes/dev-box", true},
      {"an unmarked folder of the user's", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteGateway rg;
    auto& gw = rg.gw;
    const std::string index_dir = fs::join(rg.index.dir.path(), "index");
    const std::string user = fs::join(rg.index.dir.path(), "user");
    const std::string mirror = rg.remotes + "/dev-box";
    Json user_line{{"type", "user"},
                   {"cwd", "/home/me"},
                   {"timestamp", "2025-04-01T09:00:00Z"},
                   {"message", {{"role", "user"}, {"content", "the user's private notes"}}}};
    fs::write_file(user + "/dev-box/.claude/projects/p/s1.jsonl", lirn::dump_json(user_line) + "\n");
    fs::write_file(user + "/dev-box/Documents/letter.txt", "mine");
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"dev-box"})").status, 200);
    rg.remote_session("dev-box", "s1", "/srv/a", "the host's session");
    if (c.synced) {
      const Reply first = gw.authed_post("/v1/remote/sync", R"({"hosts":["dev-box"]})");
      ASSERT_EQ(rg.host(first, "dev-box")["sessionCount"], 1) << first.body;
    }
    std::string why;
    if (c.level.empty()) {
      stdfs::create_directories(rg.remotes);
      stdfs::rename(user + "/dev-box", mirror);
      why = "it holds Documents, which no mirror holds, so it is not taken for one";
    } else {
      const std::string at = fs::join(index_dir, c.level);
      if (stdfs::exists(at)) stdfs::rename(at, at + "-was");
      stdfs::create_directories(stdfs::path(at).parent_path());
      stdfs::create_directory_symlink(c.level == "remotes" ? user : user + "/dev-box", at);
      why = at + link;
    }
    const std::string watched = c.level.empty() ? mirror : user;
    const auto before = lirn::testing::tree_state(watched);

    const Reply synced = gw.authed_post("/v1/remote/sync", R"({"hosts":["dev-box"]})");
    ASSERT_EQ(synced.status, 200) << synced.raw;
    const Json dev = rg.host(synced, "dev-box");
    EXPECT_EQ(dev["lastSyncError"], "cannot create cache dir " + mirror + ": " + why);
    EXPECT_EQ(dev["sessionCount"], c.synced ? 1 : 0);
    EXPECT_THAT(gw.err(), HasSubstr("[scanner] could not read " + mirror + ": " + why + "\n"));
    EXPECT_EQ(gw.authed_post("/v1/sessions/search", R"({"query":"private notes"})").json()["sessions"], Json::array());
    const Reply detail = gw.authed_post("/v1/sessions/detail", R"({"key":"claude-code:dev-box:s1"})");
    EXPECT_EQ(detail.status, c.synced ? 409 : 404) << detail.raw;
    EXPECT_THAT(detail.body, ::testing::Not(HasSubstr("private notes")));

    const auto cli = run_program({LIRN_CLI_PATH, "--db", rg.index.db, "show", "claude-code:dev-box:s1"},
                                 rg.index.env());
    EXPECT_NE(cli.exit_code, 0) << cli.out;
    EXPECT_THAT(cli.out + cli.err, ::testing::Not(HasSubstr("private notes")));
    EXPECT_EQ(lirn::testing::tree_state(watched), before);
  }
}

// A user's backup copy of a mirror and a second index's mirrors in the same folder
// outlive every removal of the first index's hosts, and so do the user's folders in a
// host's place, synced or not: only this index's mark for the host a folder is named
// after lets a removal delete it.
TEST(GatewayRemote, RemovalDeletesOnlyThisIndexsOwnMirror) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  // The second index beside the first, served by a gateway of its own.
  IndexFixture second_index;
  second_index.db = fs::join(rg.index.dir.path(), "index/second.db");
  lirn::Store::open(second_index.db);
  Gateway second{second_index, {"--pairing-code", kCode}, {{"PATH", rg.tools.path_env()}}};
  second.pair_token();

  for (const char* name : {"dev-box", "other-box", "build-box"}) rg.remote_session(name, "s1", "/srv/a", name);
  for (const char* name : {"dev-box", "other-box"}) {
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", name}})).status, 200);
  }
  ASSERT_EQ(rg.host(gw.authed_post("/v1/remote/sync", "{}"), "dev-box")["sessionCount"], 1);
  ASSERT_EQ(second.authed_post("/v1/remotes/add", R"({"name":"build-box"})").status, 200);
  ASSERT_EQ(rg.host(second.authed_post("/v1/remote/sync", "{}"), "build-box")["sessionCount"], 1);
  stdfs::copy(rg.remotes + "/dev-box", rg.remotes + "/dev-box-copy-2026", stdfs::copy_options::recursive);
  // The user's folders in the place of hosts the first index adds and removes.
  fs::write_file(rg.remotes + "/cfgbox/.claude/settings.json", "mine");
  fs::write_file(rg.remotes + "/cfgbox/.codex/config.toml", "mine");
  fs::write_file(rg.remotes + "/fontbox/.local/bin/tool", "mine");
  fs::write_file(rg.remotes + "/fontbox/.local/share/fonts/f.ttf", "mine");
  std::map<std::string, std::vector<std::string>> kept;
  for (const char* name : {"dev-box-copy-2026", "build-box", "cfgbox", "fontbox"}) {
    kept[name] = lirn::testing::tree_state(rg.remotes + "/" + name);
  }

  for (const char* name : {"cfgbox", "fontbox"}) {
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", name}})).status, 200);
  }
  rg.tools.write("fontbox", ".claude/projects/p/f.jsonl", "{}");
  const Reply refused = gw.authed_post("/v1/remote/sync", R"({"hosts":["fontbox"]})");
  EXPECT_EQ(rg.host(refused, "fontbox")["lastSyncError"],
            "cannot create cache dir " + rg.remotes +
                "/fontbox: it holds .local/bin, which no mirror holds, so it is not taken for one");
  for (const char* name : {"cfgbox", "fontbox", "other-box", "dev-box"}) {
    ASSERT_EQ(gw.authed_post("/v1/remotes/remove", lirn::dump_json(Json{{"name", name}})).status, 200) << name;
  }
  EXPECT_FALSE(stdfs::exists(rg.remotes + "/dev-box"));
  EXPECT_FALSE(stdfs::exists(rg.remotes + "/other-box"));
  for (const auto& [name, state] : kept) EXPECT_EQ(lirn::testing::tree_state(rg.remotes + "/" + name), state) << name;
  EXPECT_THAT(gw.err(), HasSubstr("left " + rg.remotes + "/cfgbox in place: it holds .claude/settings.json"));

  // The second index still reads its mirror.
  const Reply again = second.authed_post("/v1/remote/sync", "{}");
  EXPECT_EQ(rg.host(again, "build-box")["lastSyncError"], nullptr);
  EXPECT_EQ(rg.host(again, "build-box")["sessionCount"], 1);
}

// Stored hosts whose names break the host-name rule (an older index, a hand edit) can
// be disabled and removed; the empty name, that of the local sessions, changes nothing.
TEST(GatewayRemote, AnyStoredHostCanBeDisabledAndRemoved) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  rg.sql("INSERT INTO remote_hosts(name, enabled, added_at) VALUES ('bad host', 1, 1), ('', 1, 2);");
  const Reply off = gw.authed_post("/v1/remotes/enabled", R"({"name":"bad host","enabled":false})");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(rg.host(off, "bad host")["enabled"], false);
  const Reply removed = gw.authed_post("/v1/remotes/remove", R"({"name":"bad host"})");
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(rg.host(removed, "bad host"), nullptr);

  const Reply empty_off = gw.authed_post("/v1/remotes/enabled", R"({"name":"","enabled":false})");
  EXPECT_EQ(empty_off.status, 400);
  EXPECT_EQ(empty_off.error(), "remote host update needs name and enabled");
  const Reply empty_removed = gw.authed_post("/v1/remotes/remove", R"({"name":""})");
  EXPECT_EQ(empty_removed.status, 400);
  EXPECT_EQ(empty_removed.error(), "remote host needs a JSON name");
  EXPECT_EQ(rg.host(gw.authed_get("/v1/remotes"), "")["enabled"], true);
  EXPECT_EQ(rg.session_keys(), (std::vector<std::string>{"claude-code:alpha", "claude-code:beta", "claude-code:gamma"}));
}

// While one host's copy hangs, requests about other hosts are answered at once, and
// removing the hanging host ends its copy: its sync answers, and nothing of it is left.
TEST(GatewayRemote, OneHostsSlowCopyHoldsUpNoOtherHost) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  for (const char* name : {"slowbox", "devbox", "other"}) {
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", name}})).status, 200);
    rg.remote_session(name, std::string(name) + "-1", "/srv/a", "from " + std::string(name));
  }
  ASSERT_EQ(gw.authed_post("/v1/remote/sync", "{}").status, 200);
  const auto copies_of = [&](const std::string& host) {
    size_t n = 0;
    for (const auto& c : rg.tools.calls()) {
      for (const auto& a : c.args) n += c.program == "rsync" && a.starts_with(host + ":") ? 1 : 0;
    }
    return n;
  };
  rg.tools.plan_rsync("slowbox", {"hang"});
  Reply slow;
  const auto slow_start = std::chrono::steady_clock::now();
  std::thread client([&] { slow = gw.authed_post("/v1/remote/sync", R"({"hosts":["slowbox"]})"); });
  const auto deadline = slow_start + 20s;
  while (copies_of("slowbox") < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(copies_of("slowbox"), 2u);

  const auto timed = [&](const char* path, const char* body) {
    const auto start = std::chrono::steady_clock::now();
    Reply r = gw.authed_post(path, body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << path << " " << body;
    return r;
  };
  const Reply removed_other = timed("/v1/remotes/remove", R"({"name":"other"})");
  EXPECT_EQ(removed_other.status, 200) << removed_other.raw;
  const Reply dev = timed("/v1/remote/sync", R"({"hosts":["devbox"]})");
  ASSERT_EQ(dev.status, 200) << dev.raw;
  EXPECT_EQ(rg.host(dev, "devbox")["lastSyncError"], nullptr);
  const Reply removed_slow = timed("/v1/remotes/remove", R"({"name":"slowbox"})");
  EXPECT_EQ(removed_slow.status, 200) << removed_slow.raw;
  EXPECT_EQ(rg.host(removed_slow, "slowbox"), nullptr);
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - slow_start, 30s);
  EXPECT_EQ(slow.status, 200) << slow.raw;
  EXPECT_EQ(rg.session_keys(), (std::vector<std::string>{"claude-code:alpha", "claude-code:beta",
                                                         "claude-code:devbox:devbox-1", "claude-code:gamma"}));
  EXPECT_FALSE(stdfs::exists(rg.remotes + "/slowbox"));
  EXPECT_FALSE(stdfs::exists(rg.remotes + "/other"));
}

// The processes of the group `group` still running (ended ones that no one has waited
// for yet do not count).
size_t running_in_group(pid_t group) {
  size_t n = 0;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = fs::read_file(entry.path() / "stat");
    } catch (...) {
      continue;  // ended meanwhile
    }
    // "pid (name) state ppid pgrp ...": the name may hold anything, up to the last ")".
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

// SIGTERM, SIGINT or SIGHUP while a copy runs: the gateway ends the copy's process group
// (its ssh and rsync would otherwise go on writing into the mirror) before it ends
// itself, by that signal, as before.
TEST(GatewayRemote, AStoppedGatewayLeavesNoCopyRunning) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    RemoteGateway rg;
    auto& gw = rg.gw;
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"slowbox"})").status, 200);
    rg.remote_session("slowbox", "s1", "/srv/a", "from slowbox");
    rg.tools.plan_rsync("slowbox", {"hang"});
    std::thread client([&] { gw.authed_post("/v1/remote/sync", R"({"hosts":["slowbox"]})"); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!rg.tools.hanging("slowbox") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto copy = rg.tools.hanging("slowbox");
    ASSERT_TRUE(copy);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(gw.process().pid(), signal), 0);
    EXPECT_EQ(gw.process().wait_exit(20s), 128 + signal);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // No process of the copy's group runs on (the rsync, and the sleep it started).
    EXPECT_EQ(running_in_group(*copy), 0u);
    ::kill(-*copy, SIGKILL);
    client.join();
  }
}

// A gateway started again over an index rebuilt in its place (its files deleted and
// the index made anew) takes back the mirror the index made before: the sync succeeds,
// the host's sessions are indexed, and the host's removal deletes the mirror.
TEST(GatewayRemote, ARebuiltIndexTakesItsMirrorsBack) {
  RemoteGateway rg;
  ASSERT_EQ(rg.gw.authed_post("/v1/remotes/add", R"({"name":"devbox"})").status, 200);
  rg.remote_session("devbox", "s1", "/srv/a", "first session");
  ASSERT_EQ(rg.host(rg.gw.authed_post("/v1/remote/sync", "{}"), "devbox")["sessionCount"], 1);
  rg.gw.process().kill();
  for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(rg.index.db + suffix);
  lirn::Store::open(rg.index.db);

  Gateway again{rg.index, {"--pairing-code", kCode}, {{"PATH", rg.tools.path_env()}}};
  again.pair_token();
  ASSERT_EQ(again.authed_post("/v1/remotes/add", R"({"name":"devbox"})").status, 200);
  rg.remote_session("devbox", "s2", "/srv/a", "second session");
  const Reply synced = again.authed_post("/v1/remote/sync", "{}");
  EXPECT_EQ(rg.host(synced, "devbox")["lastSyncError"], nullptr) << synced.body;
  EXPECT_EQ(rg.host(synced, "devbox")["sessionCount"], 2);
  ASSERT_EQ(again.authed_post("/v1/remotes/remove", R"({"name":"devbox"})").status, 200);
  EXPECT_FALSE(stdfs::exists(rg.remotes + "/devbox"));
  EXPECT_THAT(again.err(), ::testing::Not(HasSubstr("left ")));
}

// A removal deletes its own host's mirror only: a mirror of this index whose host is no
// longer stored stays when another host goes, and a copy of the index beside it (the
// same id) served by a second gateway deletes none of the live index's mirrors, not
// even of a host it adds and removes itself.
TEST(GatewayRemote, ARemovalDeletesItsOwnHostsMirrorOnly) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  for (const char* name : {"devbox", "orphanbox", "newhost"}) rg.remote_session(name, "s1", "/srv/a", name);
  for (const char* name : {"devbox", "orphanbox"}) {
    ASSERT_EQ(gw.authed_post("/v1/remotes/add", lirn::dump_json(Json{{"name", name}})).status, 200);
  }
  ASSERT_EQ(gw.authed_post("/v1/remote/sync", "{}").status, 200);
  rg.sql("VACUUM INTO '" + fs::join(rg.index.dir.path(), "index/backup.db") + "'");
  ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"newhost"})").status, 200);
  ASSERT_EQ(rg.host(gw.authed_post("/v1/remote/sync", R"({"hosts":["newhost"]})"), "newhost")["sessionCount"], 1);
  // Another program removed orphanbox's row; its mirror stays this index's.
  rg.sql("DELETE FROM remote_hosts WHERE name = 'orphanbox'");
  const auto orphan = lirn::testing::tree_state(rg.remotes + "/orphanbox");
  ASSERT_EQ(gw.authed_post("/v1/remotes/remove", R"({"name":"devbox"})").status, 200);
  EXPECT_FALSE(stdfs::exists(rg.remotes + "/devbox"));
  EXPECT_EQ(lirn::testing::tree_state(rg.remotes + "/orphanbox"), orphan);

  IndexFixture copy_index;
  copy_index.db = fs::join(rg.index.dir.path(), "index/backup.db");
  Gateway copy{copy_index, {"--pairing-code", kCode}, {{"PATH", rg.tools.path_env()}}};
  copy.pair_token();
  const auto remotes = lirn::testing::tree_state(rg.remotes);
  ASSERT_EQ(copy.authed_post("/v1/remotes/add", R"({"name":"newhost"})").status, 200);
  ASSERT_EQ(copy.authed_post("/v1/remotes/remove", R"({"name":"newhost"})").status, 200);
  ASSERT_EQ(copy.authed_post("/v1/remotes/remove", R"({"name":"orphanbox"})").status, 200);
  EXPECT_EQ(lirn::testing::tree_state(rg.remotes), remotes);
  EXPECT_THAT(copy.err(), HasSubstr("left " + rg.remotes + "/newhost in place: its mark names the index " +
                                    rg.index.db + ", which keeps this index's id"));
  const Reply live = gw.authed_post("/v1/remote/sync", R"({"hosts":["newhost"]})");
  EXPECT_EQ(rg.host(live, "newhost")["lastSyncError"], nullptr) << live.body;
}

// A store the refresh cannot read is named by its path in the mirror also when the
// index is given by a relative path.
TEST(GatewayRemote, AnUnreadStoreIsNamedInTheMirrorUnderARelativeIndexPath) {
  RemoteGateway rg(RemoteGateway::RelativeDb{});
  auto& gw = rg.gw;
  ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"dev-box"})").status, 200);
  const std::string store = rg.tools.home("dev-box") + "/.hermes/state.db";
  lirn::testing::fixture_store(store, {"hermes/root.sql"});
  lirn::sql::Connection::open(store, lirn::sql::OpenMode::ReadWrite)
      .exec("ALTER TABLE messages RENAME TO m2; CREATE VIEW messages AS SELECT * FROM m2;");
  const Reply synced = gw.authed_post("/v1/remote/sync", "{}");
  ASSERT_EQ(synced.status, 200) << synced.raw;
  const Json error = rg.host(synced, "dev-box")["lastSyncError"];
  ASSERT_TRUE(error.is_string()) << synced.body;
  EXPECT_THAT(error.get<std::string>(),
              StartsWith("the host was mirrored, but the index could not read .hermes/state.db: "));
  EXPECT_TRUE(stdfs::exists(rg.remotes + "/dev-box/.hermes/state.db")) << "the relative index path was taken";
}

// Another process holds the index's write lock past the busy time-out.
TEST(GatewayRemote, ChangesTheIndexCouldNotTakeAreNotCalledDone) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"dev-box"})").status, 200);
  ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"gone-box"})").status, 200);
  rg.remote_session("dev-box", "d1", "/srv/a", "first");
  const Reply first = gw.authed_post("/v1/remote/sync", R"({"hosts":["dev-box"]})");
  ASSERT_EQ(first.status, 200) << first.raw;
  rg.tools.unreachable("gone-box");

  auto lock = rg.hold_write_lock();
  const Reply added = gw.authed_post("/v1/remotes/add", R"({"name":"new-box"})");
  EXPECT_EQ(added.status, 500);
  EXPECT_EQ(added.error(), "could not add remote host");

  // Both hosts' outcomes wait past the busy time-out and are lost; the other process
  // lets go before the index refresh that follows gives up, so the sync answers.
  const size_t calls = rg.tools.calls().size();
  Reply synced;
  std::thread client([&] { synced = gw.authed_post("/v1/remote/sync", "{}"); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rg.tools.calls().size() < calls + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The two records wait out the busy time-out (3 s) one after the other.
  std::this_thread::sleep_for(7500ms);
  lock.exec("ROLLBACK");
  client.join();
  ASSERT_EQ(synced.status, 200) << synced.raw;
  const Json dev = rg.host(synced, "dev-box");
  EXPECT_EQ(dev["lastSyncError"], "the host was mirrored, but the outcome could not be recorded in the index");
  EXPECT_EQ(dev["lastSyncAt"], rg.host(first, "dev-box")["lastSyncAt"]);
  const Json gone_error = rg.host(synced, "gone-box")["lastSyncError"];
  ASSERT_TRUE(gone_error.is_string()) << "a failed sync shown as never tried: " << synced.body;
  const std::string gone = gone_error;
  EXPECT_THAT(gone, StartsWith("ssh exited with 255: "));
  EXPECT_THAT(gone, ::testing::EndsWith("; the outcome could not be recorded in the index"));
  EXPECT_EQ(rg.host(synced, "gone-box")["lastSyncAt"], nullptr);

  const Reply after = gw.authed_get("/v1/remotes");
  EXPECT_EQ(rg.host(after, "new-box"), nullptr);
  EXPECT_EQ(rg.host(after, "gone-box")["lastSyncError"], nullptr) << "the index never took that outcome";

  // Held through the refresh as well, so that the refresh fails: the answer calls files
  // synced only as far as hosts were mirrored, and carries each host's own outcome.
  struct Held {
    std::string body;
    std::string message;
  };
  const Held held[] = {
      {R"({"hosts":["gone-box"]})", "no remote files synced and index refresh failed: "},
      {R"({"hosts":["dev-box","gone-box"]})", "remote files synced for some hosts but index refresh failed: "},
  };
  auto held_lock = rg.hold_write_lock();
  for (const auto& h : held) {
    const Reply r = gw.authed_post("/v1/remote/sync", h.body);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_THAT(r.error(), StartsWith(h.message)) << h.body;
    ASSERT_TRUE(r.json().contains("hosts")) << r.body;
    const Json gone_host = rg.host(r, "gone-box");
    ASSERT_TRUE(gone_host["lastSyncError"].is_string()) << r.body;
    EXPECT_THAT(gone_host["lastSyncError"].get<std::string>(),
                ::testing::MatchesRegex("ssh exited with 255: .*; the outcome could not be recorded in the index"));
    EXPECT_EQ(gone_host["lastSyncAt"], nullptr);
    EXPECT_EQ(rg.host(r, "dev-box")["lastSyncError"],
              h.body.find("dev-box") != std::string::npos
                  ? Json("the host was mirrored, but the outcome could not be recorded in the index")
                  : Json(nullptr))
        << r.body;
  }
  held_lock.exec("ROLLBACK");
  EXPECT_EQ(rg.host(gw.authed_get("/v1/remotes"), "gone-box")["lastSyncError"], nullptr)
      << "a later listing shows what the index holds";
}

TEST(GatewayRemote, StoreFailures) {
  RemoteGateway rg;
  auto& gw = rg.gw;
  ASSERT_EQ(gw.authed_post("/v1/remotes/add", R"({"name":"dev-box"})").status, 200);
  rg.remote_session("dev-box", "d1", "/srv/a", "first");
  ASSERT_EQ(gw.authed_post("/v1/remote/sync", "{}").status, 200);

  // Sessions that cannot be removed: the flag is stored, the answer says what is left.
  rg.sql("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  const Reply stale = gw.authed_post("/v1/remotes/enabled", R"({"name":"dev-box","enabled":false})");
  EXPECT_EQ(stale.status, 500);
  EXPECT_EQ(stale.error(), "remote host updated but stale sessions could not be cleared");
  EXPECT_EQ(rg.host(gw.authed_get("/v1/remotes"), "dev-box")["enabled"], false);
  const Reply not_removed = gw.authed_post("/v1/remotes/remove", R"({"name":"dev-box"})");
  EXPECT_EQ(not_removed.status, 500);
  EXPECT_EQ(not_removed.error(), "could not remove remote host");
  ASSERT_EQ(gw.authed_post("/v1/remotes/enabled", R"({"name":"dev-box","enabled":true})").status, 200);

  // An index whose session table is gone: projects and the refresh after a sync fail.
  rg.sql("DROP TRIGGER keep_sessions; DROP TABLE sessions;");
  const Reply projects = gw.authed_get("/v1/remote/projects");
  EXPECT_EQ(projects.status, 500);
  EXPECT_EQ(projects.error(), "Remote projects are unavailable");
  const Reply refresh = gw.authed_post("/v1/remote/sync", "{}");
  EXPECT_EQ(refresh.status, 500);
  EXPECT_THAT(refresh.error(), StartsWith("remote files synced but index refresh failed: "));
  EXPECT_GT(refresh.error().size(), std::string("remote files synced but index refresh failed: ").size());

  // Without the hosts table nothing about hosts can be read or written.
  rg.sql("DROP TABLE remote_hosts;");
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"GET", "/v1/remotes", 500, "remote host status is unavailable"},
      {"POST", "/v1/remotes/add", 500, "could not add remote host"},
      {"POST", "/v1/remotes/enabled", 500, "could not update remote host"},
  };
  for (const auto& [method, path, status, message] : cases) {
    const Reply r = method == "GET" ? gw.authed_get(path)
                                    : gw.authed_post(path, R"({"name":"dev-box","enabled":true})");
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.error(), message) << path;
  }
}

}  // namespace
}  // namespace e2e
