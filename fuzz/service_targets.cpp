// The gateway's request reader and records, and the MCP line handler.

#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <variant>
#include <vector>

#include "fuzz/target.hpp"
#include "lirn/gateway/http_io.hpp"
#include "lirn/gateway/http_parse.hpp"
#include "lirn/gateway/request_record.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/store.hpp"
#include "lirn/tools/mcp_server.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/json_syntax.hpp"

namespace lirn::fuzz {
namespace {

using namespace gateway;

// A socket pair's ends, closed on every way out.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fault("socketpair failed");
    client = fs::Fd(fds[0]);
    server = fs::Fd(fds[1]);
  }
  fs::Fd client;
  fs::Fd server;
};

void check_rejection(const Rejection& r) {
  if (r.status < 400 || r.status > 499 || r.message.empty()) {
    fault(fmt::format("rejection {} \"{}\" is not a client error with a message", r.status, r.message));
  }
}

// The input as the bytes a client sends before closing its side; the reader must come
// back with a request or a rejection, and the pure head parser must agree on heads.
void read_http_request(std::string_view input) {
  // Within one socket buffer, so that writing all of it never blocks.
  input = input.substr(0, 64 * 1024);
  SocketPair pair;
  if (::send(pair.client.get(), input.data(), input.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(input.size())) {
    fault("could not hand the input to the reader");
  }
  ::shutdown(pair.client.get(), SHUT_WR);
  const auto read = read_request(pair.server.get(), IoClock::now() + std::chrono::seconds(5), std::chrono::seconds(5));
  if (const auto* r = std::get_if<Rejection>(&read)) check_rejection(*r);

  const HeadEnd end = find_head_end(input);
  if (end.state == HeadEnd::State::Found) {
    if (end.head_len + 4 > input.size()) fault("head end beyond the input");
    const auto parsed = parse_head(input.substr(0, end.head_len));
    if (const auto* r = std::get_if<Rejection>(&parsed)) {
      check_rejection(*r);
    } else if (const auto* request = std::get_if<HttpRequest>(&read)) {
      if (request->path != std::get<ParsedHead>(parsed).request.path) fault("the reader and the parser disagree");
    }
  }
}

std::vector<std::string> http_seeds() {
  return {
      "GET /api/sessions?limit=5 HTTP/1.1\r\nHost: 127.0.0.1:9477\r\nAuthorization: Bearer abc\r\n\r\n",
      "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n"
      "{\"query\":\"login\"}",
      "OPTIONS /mcp HTTP/1.0\r\nOrigin: http://localhost:3000\r\nAccess-Control-Request-Method: POST\r\n\r\n",
      "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
      "GET / HTTP/1.1\r\nX-Folded: a\r\n\tb\r\nHost:\t127.0.0.1 \r\n\r\n",
  };
}

// Every record reader over the body; a record that decodes has one value per field.
void read_records(std::string_view body) {
  static constexpr Field kEveryType[] = {{"s", FieldType::String, Presence::Required},
                                         {"b", FieldType::Bool, Presence::Optional},
                                         {"i", FieldType::Int, Presence::Optional},
                                         {"l", FieldType::StringList, Presence::Optional}};
  if (const auto values = decode_record(body, kEveryType); values && values->size() != std::size(kEveryType)) {
    fault("a decoded record lacks values");
  }
  read_pair_request(body);
  read_key_request(body);
  read_flag_request(body);
  read_page_request(body);
  read_search_request(body);
  read_host_request(body);
  read_enabled_request(body);
  read_sync_request(body);
}

std::vector<std::string> record_seeds() {
  return {R"({"code":"123456"})",
          R"({"key":"claude-code:abc","value":true})",
          R"(["codex:1", false])",
          R"({"query":"login","limit":20,"offset":40})",
          R"({"hosts":["devbox","laptop"]})",
          R"({"name":"devbox","enabled":false,"extra":null})",
          R"({"s":"x","b":true,"i":-9223372036854775808,"l":["a","b"]})"};
}

// An index of the adapter seeds' stores and an MCP server over them, built once.
struct McpFixture {
  std::shared_ptr<Store> store;
  std::unique_ptr<tools::McpServer> server;
};

McpFixture& mcp_fixture() {
  static McpFixture fixture = [] {
    const std::string dir = fs::join(scratch_dir(), "mcp");
    std::vector<AdapterPtr> adapters = seeded_roster(fs::join(dir, "stores"));
    McpFixture f;
    f.store = Store::open(fs::join(dir, "lirn.db"));
    NullEvents events;
    run_scan(adapters, f.store, events, ScanMode::Force);
    f.server = std::make_unique<tools::McpServer>(std::move(adapters), f.store);
    return f;
  }();
  return fixture;
}

// What a parser reads from a text before it ends or fails, counted as json_shape counts.
class ParsedShape final : public nlohmann::json_sax<Json> {
 public:
  size_t deepest = 0;
  size_t values = 0;
  size_t batch = 0;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    ++values;
    if (top_is_array_ && depth_ == 1) ++batch;
    return true;
  }
  bool open(bool array) {
    if (values == 0) top_is_array_ = array;
    value();
    deepest = std::max(deepest, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
  bool top_is_array_ = false;
};

// The scan that guards the parse must never count less than the parser then builds,
// whether the text is JSON or fails part way: an under-count lets a tree past the limits.
void check_shape(std::string_view input) {
  const JsonShape shape = json_shape(input, tools::kMaxJsonDepth);
  ParsedShape parsed;
  Json::sax_parse(input.begin(), input.end(), &parsed);
  if (shape.too_deep) return;  // its counts stop where the scan did
  if (parsed.deepest > tools::kMaxJsonDepth || shape.values < parsed.values || shape.batch < parsed.batch) {
    fault(fmt::format("the scan counted {} values, {} batch elements, nesting within the limit; the parser read "
                      "{} values, {} batch elements, {} levels",
                      shape.values, shape.batch, parsed.values, parsed.batch, parsed.deepest));
  }
}

// The check that stands before the parse must accept exactly what the parser accepts:
// more, and the parser's costly report of the fault is back; less, and a request the
// parser reads is refused.
void check_fault(std::string_view input) {
  const auto found = json_fault(input);
  if (found.has_value() == Json::accept(input)) {
    fault(found ? fmt::format("the parser accepts a text the check refuses ({} at byte {})", found->kind, found->offset)
                : std::string("the parser refuses a text the check accepts"));
  }
  if (found && found->offset > input.size()) fault("a fault past the end of the text");
}

// One JSON-RPC text to the server. Whatever it answers must be JSON, and with a sound
// index nothing a client sends is the server's own fault ("Internal error").
void handle_mcp_line(std::string_view input) {
  check_shape(input);
  check_fault(input);
  const auto reply = mcp_fixture().server->handle_line(input);
  if (!reply) return;
  const Json parsed = Json::parse(*reply, nullptr, false);
  if (parsed.is_discarded()) fault("the reply is not JSON: " + *reply);
  for (const Json& answer : parsed.is_array() ? parsed : Json::array({parsed})) {
    if (const Json* error = json::member(answer, "error"); error && error->value("code", 0) == tools::kInternalError) {
      fault("a request answered as an internal error: " + *reply);
    }
  }
}

std::string rpc(int id, std::string_view method, const Json& params) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return dump_json(message);
}

std::string tool_call(int id, std::string_view name, const Json& args) {
  return rpc(id, "tools/call", {{"name", name}, {"arguments", args}});
}

// The protocol's requests, and each tool over the sessions the seeds' stores hold.
std::vector<std::string> mcp_seeds() {
  std::vector<std::string> seeds = {
      rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      rpc(2, "tools/list", nullptr),
      "[" + rpc(3, "ping", nullptr) + "," + rpc(4, "tools/list", nullptr) + "]",
      tool_call(5, "lirn_search", {{"query", "login fix*"}, {"agents", {"claude-code", "codex"}}, {"limit", 5}}),
      tool_call(6, "lirn_search", {{"query", "\"the build\" OR ab"}, {"project", "/home/dev/app"}, {"since", "7d"}}),
      tool_call(7, "lirn_list_sessions", {{"project", "app"}, {"since", "2025-01-01"}, {"starred", false}, {"limit", 3}}),
      tool_call(8, "lirn_list_projects", {{"since", "2w"}, {"limit", 10}}),
      "\xEF\xBB\xBF[" + rpc(11, "ping", nullptr) + R"(,{"method":"ping"},["a\"]",{"k\\":[1e5,-0.5]}]])",
      // The corners of the syntax: escapes and surrogates, UTF-8, numbers at a double's ends.
      R"({"id":13,"method":"ping","params":["\u00e9\uD83D\uDE00\/\b\u0000","\uDC00",1.7976931348623158e308,1e-400]})",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80\",-0,0.5e+3,18446744073709551616,1e309,01,tru,\"\x1F\"]",
  };
  // Batches and values around their limits.
  for (const size_t n : {tools::kMaxBatchMessages, tools::kMaxBatchMessages + 1}) {
    std::string batch = "[";
    for (size_t i = 0; i < n; ++i) batch += (i == 0 ? "" : ",") + rpc(static_cast<int>(i), "ping", nullptr);
    seeds.push_back(batch + "]");
  }
  // Five values besides the params' elements: the message, its id, "2.0", "ping" and the array.
  for (const size_t n : {tools::kMaxJsonValues - 5, tools::kMaxJsonValues - 4}) {
    seeds.push_back(rpc(12, "ping", Json(std::vector<int>(n, 0))));
  }
  SessionFilter all;
  all.limit = 100;
  for (const auto& meta : mcp_fixture().store->list_sessions(all).first) {
    seeds.push_back(tool_call(9, "lirn_get_session",
                              {{"key", meta.key}, {"max_messages", 5}, {"max_chars", 2000}, {"max_message_chars", 300},
                               {"include_tools", true}, {"include_thinking", true}}));
    seeds.push_back(tool_call(10, "lirn_get_session", {{"key", "lirn://session/" + meta.key + "#2"}}));
  }
  return seeds;
}

}  // namespace

std::vector<Target> service_targets() {
  return {
      {"http-request", nullptr, &read_http_request, &http_seeds},
      {"request-record", nullptr, &read_records, &record_seeds},
      {"mcp-line", [] { mcp_fixture(); }, &handle_mcp_line, &mcp_seeds},
  };
}

}  // namespace lirn::fuzz
