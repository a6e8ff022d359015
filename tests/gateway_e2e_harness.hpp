/*
 * Test harness that starts the lirn-gateway binary as a child process over a freshly scanned index
 * and talks HTTP to it over loopback TCP. IndexFixture writes Claude Code transcripts under a temp
 * home and scans them into a database. Gateway then spawns the binary on a free port through
 * Child, which redirects output to files, and waits until stderr reports it is listening. Requests
 * are raw HTTP/1.1 text sent one per connection and read until the peer closes, then split into a
 * Reply. pair_token() must run before the authed_ helpers, which send the token it stores.
 */
#pragma once

// Runs the built lirn-gateway over a small index made for the test and talks to it
// over real loopback sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lirn/adapters/roster.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"

// Declared here because child_env walks the test process's own environment, and the standard C++
// headers do not declare it.
extern char** environ;

namespace e2e {

using namespace std::chrono_literals;
using lirn::Json;
namespace fs = lirn::fs;

// The gateway gets this code by default and pair() sends it, so both sides agree unless a test
// overrides one of them.
inline constexpr const char* kCode = "e2e-pairing-code-0001";

// Environment for a child: ours, with the agent homes pointed at the fixture and the
// given variables set (an empty value removes the variable).
inline std::vector<std::string> child_env(const std::map<std::string, std::string>& set) {
  // These are always stripped from the inherited environment so the child cannot see the machine's
  // real agent homes or pairing code. A test can still set any of them again through `set`.
  static const char* const kDropped[] = {"CODEX_HOME",         "QODER_CONFIG_DIR", "HERMES_HOME",
                                         "OPENCLAW_STATE_DIR", "OPENCODE_DB",      "LIRN_PAIRING_CODE"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // An entry with no '=' gives npos here, so the whole entry becomes the name.
    const std::string name = entry.substr(0, entry.find('='));
    // A name in `set` is dropped from the inherited copy, so the loop below adds it at most once.
    // For example {"HOME": ""} removes HOME entirely, and {"HOME": "/h"} replaces it with HOME=/h.
    bool drop = set.contains(name);
    for (const char* d : kDropped) drop = drop || name == d;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// A started child process whose standard output and error go to files.
class Child {
 public:
  // stdin is /dev/null and stdout/stderr are truncated files in `dir`, which must already exist.
  // The child opens them itself, so a spawn failure can leave them missing.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir)
      : out_path_(dir + "/stdout"), err_path_(dir + "/stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args, envp;
    // The const_casts only satisfy posix_spawnp's char* arrays. The strings belong to the caller's
    // vectors, which outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves pid_ at -1, so started() is false and kill() and wait_exit() do
    // nothing.
    if (rc != 0) pid_ = -1;
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once it ended by itself within `limit`; none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return exit_;
  }
  // A zero limit makes this a single non-blocking check.
  bool running() { return !wait_exit(0ms).has_value(); }
  // Sends SIGKILL and then blocks in waitpid, so no zombie is left. This does not record an exit
  // status in exit_.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string out() const { return read_or_empty(out_path_); }
  std::string err() const { return read_or_empty(err_path_); }

 private:
  // Reading output before the child has created its file yields "" instead of an exception.
  static std::string read_or_empty(const std::string& path) {
    try {
      return fs::read_file(path);
    } catch (...) {
      return "";
    }
  }
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string out_path_, err_path_;
};

struct RunResult {
  // Stays -1 when the spawn failed or the program outlived the limit.
  int exit_code = -1;
  std::string out, err;
};

// Runs a program to its end (at most `limit`) and returns what it wrote.
inline RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                             std::chrono::milliseconds limit = 60s) {
  // The directory is declared before the child, so the child is destroyed (killed) first and its
  // output files still exist while it runs.
  fs::TempDir dir("lirn-e2e-run-");
  Child child(argv, child_env(env), dir.path());
  RunResult r;
  if (!child.started()) return r;
  // On timeout the program is still running when out/err are read. The Child destructor kills it
  // when the function returns.
  const auto code = child.wait_exit(limit);
  r.exit_code = code.value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// A connected loopback client socket; closed at scope end.
inline fs::Fd connect_to(uint16_t port) {
  // If socket() fails, connect fails too and an empty Fd comes back.
  fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fs::Fd();
  timeval tv{};
  // A 30 s receive timeout makes recv fail instead of blocking forever on a gateway that never
  // answers or closes.
  tv.tv_sec = 30;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Stops on peer close, error or the receive timeout, so a reply is whole only when the gateway
// closes the connection.
inline std::string read_to_end(int fd) {
  std::string got;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

struct Reply {
  int status = 0;
  std::string reason;
  // parse_reply lower-cases names, so lookups must use lower case.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;

  // A non-throwing parse: a body that is not JSON yields a value that is not an object, so error()
  // falls back to its placeholder.
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string error() const {
    const Json j = json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(no error member)";
  }
  bool has_cors() const { return headers.contains("access-control-allow-origin"); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "(absent)" : it->second;
  }
};

// Only the head before the first blank line is parsed. Everything after it, including chunk
// framing or a second response, stays in body. Without a blank line, status stays 0 and only raw
// is set.
inline Reply parse_reply(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  const size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  const std::string head = r.raw.substr(0, end);
  r.body = r.raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) {
    // For "HTTP/1.1 200 OK", offset 9 holds "200" and the reason starts at offset 13 ("OK").
    r.status = std::stoi(status_line.substr(9, 3));
    r.reason = status_line.substr(13);
  }
  // Each header line is split at ": ". A repeated header keeps only its last value.
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(": ");
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
  }
  return r;
}

// Sends raw bytes on a new connection and reads the whole answer.
inline Reply exchange(uint16_t port, std::string_view raw) {
  fs::Fd fd = connect_to(port);
  // A connect failure gives a default Reply with status 0.
  if (!fd) return {};
  send_all(fd.get(), raw);
  return parse_reply(read_to_end(fd.get()));
}

inline std::string make_request(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                                const std::vector<std::string>& headers = {}) {
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // Content headers are added only when a body is given. An empty body still sends Content-Length:
  // 0.
  if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  return req;
}

// A search whose head the gateway has read (the 100 Continue it asked for has come)
// and whose body of `body_size` bytes is still to be sent; closed when the answer
// did not come.
inline fs::Fd start_upload(uint16_t port, const std::string& token, size_t body_size) {
  fs::Fd fd = connect_to(port);
  if (!fd) return fd;
  // The Expect header makes the gateway answer before any body byte is sent, so tests can check
  // how it handles a declared size on its own.
  send_all(fd.get(), "POST /v1/sessions/search HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                         "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Reads exactly the 25 bytes of the interim line. A final response such as an error starts with
  // different bytes and fails the comparison. Any bytes past those 25 stay unread on the socket.
  std::string got(interim.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::recv(fd.get(), got.data() + have, got.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (got != interim) return fs::Fd();
  return fd;
}

// A free loopback port (nothing listens on it right now).
inline uint16_t free_port() {
  fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Claude Code transcripts under a fixture home, indexed into a new index.
struct IndexFixture {
  // Members initialise in declaration order, so dir must stay first because the paths below derive
  // from it.
  fs::TempDir dir{"lirn-e2e-"};
  std::string home = dir / "home";
  std::string db = dir / "index/lirn.db";
  std::string project_dir = fs::join(home, ".claude/projects/-work-app");

  // One JSONL record whose message role equals its type, all in the /work/app project.
  static std::string line(const std::string& type, const std::string& ts, const Json& content) {
    return lirn::dump_json(Json{{"type", type},
                                {"cwd", "/work/app"},
                                {"timestamp", ts},
                                {"message", {{"role", type}, {"content", content}}}}) +
           "\n";
  }

  std::string session_path(const std::string& id) const { return fs::join(project_dir, id + ".jsonl"); }

  // "frobnicator" appears in sessions alpha and gamma. Beta holds a malformed line between two
  // valid ones, and alpha's assistant turn mixes a text block with a tool_use block.
  IndexFixture() {
    fs::write_file(session_path("alpha"),
                   line("user", "2025-03-01T10:00:00Z", "How do I configure the frobnicator widget?") +
                       line("assistant", "2025-03-01T10:00:05Z",
                            Json::array({{{"type", "text"}, {"text", "Edit the frobnicator settings file."}},
                                         {{"type", "tool_use"},
                                          {"id", "toolu_1"},
                                          {"name", "Read"},
                                          {"input", {{"file_path", "conf/frob.toml"}}}}})));
    fs::write_file(session_path("beta"), line("user", "2025-03-02T10:00:00Z", "Deploy the zebra service") +
                                             "{not json at all\n" +
                                             line("assistant", "2025-03-02T10:00:09Z", "Deployed the zebra."));
    fs::write_file(session_path("gamma"),
                   line("user", "2025-03-03T10:00:00Z", "Another frobnicator question, about caching"));
    ::setenv("LIRN_HOME", home.c_str(), 1);
    auto store = lirn::Store::open(db);
    lirn::NullEvents events;
    const auto adapters = lirn::create_adapters();
    // The index is fully written before any Gateway is built from this fixture.
    lirn::run_scan(adapters, store, events, lirn::ScanMode::Incremental);
  }

  std::map<std::string, std::string> env() const { return {{"LIRN_HOME", home}, {"HOME", home}}; }
};

// A running gateway over a fixture index on a free loopback port; `program` is the
// lirn-gateway to run (the one of this build by default).
class Gateway {
 public:
  // Up to 5 attempts, each on a fresh port with a new Child whose output files in run_dir_ are
  // truncated. Failure is recorded with ADD_FAILURE, which is non-fatal, so the object still
  // exists with a dead child.
  explicit Gateway(const IndexFixture& index, std::vector<std::string> extra = {"--pairing-code", kCode},
                   std::map<std::string, std::string> env_extra = {}, std::string program = LIRN_GATEWAY_PATH)
      : run_dir_("lirn-e2e-gw-") {
    auto env = index.env();
    // map::insert skips keys already present, so env_extra cannot replace LIRN_HOME or HOME.
    env.insert(env_extra.begin(), env_extra.end());
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      std::vector<std::string> argv = {program, "--db", index.db, "--bind",
                                       "127.0.0.1:" + std::to_string(port_)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      child_ = std::make_unique<Child>(argv, child_env(env), run_dir_.path());
      if (wait_ready()) return;
      child_->kill();
    }
    ADD_FAILURE() << "lirn-gateway did not start: " << child_->err();
  }

  // Fails the test if the gateway's stderr shows sanitizer or undefined-behaviour reports. child_
  // is killed only afterwards, when members are destroyed.
  ~Gateway() {
    const std::string log = child_ ? child_->err() : "";
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  uint16_t port() const { return port_; }
  Child& process() { return *child_; }
  std::string err() const { return child_->err(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Reply send(std::string_view raw) const { return exchange(port_, raw); }
  Reply get(std::string_view path, const std::vector<std::string>& headers = {}) const {
    return send(make_request("GET", path, std::nullopt, headers));
  }
  Reply post(std::string_view path, std::string_view body, const std::vector<std::string>& headers = {}) const {
    return send(make_request("POST", path, body, headers));
  }
  Reply pair(std::string_view code = kCode) const {
    return post("/v1/pair", lirn::dump_json(Json{{"code", code}}));
  }
  // Pairs and remembers the token for authed().
  std::string pair_token() {
    const Reply r = pair();
    EXPECT_EQ(r.status, 201) << r.raw;
    token_ = r.json().value("accessToken", "");
    return token_;
  }
  // Before pair_token() this sends a Bearer header with an empty token.
  std::vector<std::string> auth() const { return {"Authorization: Bearer " + token_}; }
  Reply authed_get(std::string_view path) const { return get(path, auth()); }
  Reply authed_post(std::string_view path, std::string_view body) const { return post(path, body, auth()); }

 private:
  // The gateway is ready once stderr says "listening on" and a probe connection succeeds; the
  // probe socket is closed right away. It returns false early if the process exits, for example
  // when the port was taken, so the constructor can retry.
  bool wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child_->running()) return false;
      if (child_->err().find("listening on") != std::string::npos && connect_to(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::TempDir run_dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
  std::string token_;
};

}  // namespace e2e
