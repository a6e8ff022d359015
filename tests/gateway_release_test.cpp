// Bounds that only an optimised build shows, checked against the lirn-gateway of the
// release tree (see CMakeLists.txt): a debug build with sanitizers would measure the
// sanitizers. Skipped when no release tree is configured.
#include <latch>

#include "gateway_e2e_harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBodySize = 2 * 1024 * 1024;  // the /mcp body limit
constexpr int kClients = 32;
constexpr long kPeakLimitKb = 256 * 1024;
// A body within every limit may hold one string of nearly 2 MiB. While the parser reads
// it, it holds the body, two token buffers of the string's size and the tree's copy:
// about 8 MiB at the peak of one request, so 32 at once stay below this, with room.
constexpr long kAllowedPeakLimitKb = 384 * 1024;
constexpr auto kAnswerLimit = 10s;

// The lirn-gateway of the configured release tree; empty when none is configured.
std::string release_gateway() {
  const std::string dir = LIRN_RELEASE_DIR;
  return dir.empty() ? std::string() : fs::join(dir, "lirn-gateway");
}

// The peak resident memory of a running process, in KiB.
long peak_memory_kb(pid_t pid) {
  const std::string status = fs::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// `open`, then `element` and a comma as often as they fit in the body limit with `close`.
std::string filled(std::string_view open, std::string_view element, std::string_view close) {
  std::string body(open);
  while (body.size() + element.size() + 1 + close.size() <= kBodySize) body.append(element).push_back(',');
  if (body.back() == ',') body.pop_back();
  return body.append(close);
}

std::string error_reply(int code, std::string_view message) {
  return lirn::dump_json(Json{{"error", {{"code", code}, {"message", message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}});
}

std::string tool_call(std::string_view name, const Json& arguments) {
  return lirn::dump_json(
      Json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}});
}

struct Shape {
  std::string body;
  std::string reply;  // the whole answer body, or its start when it ends in "*"
};

// A shape by name, built when its test runs (not while the tests are listed).
struct ShapeCase {
  const char* name;
  Shape (*make)();
};

void PrintTo(const ShapeCase& shape, std::ostream* os) { *os << shape.name; }

std::string parse_error_reply(std::string_view fault, size_t offset) {
  return error_reply(-32700, "Parse error: " + std::string(fault) + " at byte " + std::to_string(offset));
}

// Bodies that a tree, a reply per element, or a parse error quoting the token at fault
// made many times their size.
const ShapeCase kRefused[] = {
    {"ANumberOf2MiB",
     [] { return Shape{std::string(kBodySize, '7'), parse_error_reply("number out of range", 0)}; }},
    {"DigitsInsideABatch",
     [] { return Shape{"[" + std::string(kBodySize - 2, '7') + "]", parse_error_reply("number out of range", 1)}; }},
    {"AnUnterminatedString",
     [] { return Shape{"\"" + std::string(kBodySize - 1, 's'), parse_error_reply("unterminated string", kBodySize)}; }},
    {"AStringEndingInAControlCharacter",
     [] {
       return Shape{"\"" + std::string(kBodySize - 2, 's') + "\x01",
                    parse_error_reply("control character in string", kBodySize - 1)};
     }},
    {"BatchOfNumbers", [] { return Shape{filled("[", "0", "]"), error_reply(-32600, "Invalid Request")}; }},
    {"BatchOfStrings", [] { return Shape{filled("[", R"("")", "]"), error_reply(-32600, "Invalid Request")}; }},
    {"BatchOfEmptyObjects", [] { return Shape{filled("[", "{}", "]"), error_reply(-32600, "Invalid Request")}; }},
    {"ParamsOfAMillionValues",
     [] {
       return Shape{filled(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)", "0", "]}"),
                    error_reply(-32700, "Parse error: more than 10000 values")};
     }},
};

// Bodies within every limit whose answers echo nearly all of them (an id), or only a
// short piece (a method name), and tool arguments of megabytes.
const ShapeCase kAllowed[] = {
    {"AnIdOf2MiB",
     [] {
       const std::string id(kBodySize - 40, 'i');
       return Shape{lirn::dump_json(Json{{"id", id}, {"method", "ping"}}),
                    lirn::dump_json(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", Json::object()}})};
     }},
    {"AMethodOf2MiB",
     [] {
       const std::string method(kBodySize - 40, 'm');
       return Shape{lirn::dump_json(Json{{"id", 1}, {"method", method}}),
                    lirn::dump_json(Json{{"error",
                                          {{"code", -32601},
                                           {"message", "Method not found: " + std::string(100, 'm') + "…"}}},
                                         {"id", 1},
                                         {"jsonrpc", "2.0"}})};
     }},
    {"AFullBatchOfLongIds",
     [] {
       const std::string long_id((kBodySize - 2) / kClients - 40, 'b');
       Shape shape{"[", "["};
       for (int i = 0; i < kClients; ++i) {
         const std::string id = long_id + std::to_string(i);
         const std::string comma = i == 0 ? "" : ",";
         shape.body += comma + lirn::dump_json(Json{{"id", id}, {"method", "ping"}});
         shape.reply += comma + lirn::dump_json(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", Json::object()}});
       }
       shape.body += "]";
       shape.reply += "]";
       return shape;
     }},
    {"ASearchOf2MiB",
     [] {
       return Shape{tool_call("lirn_search", {{"query", std::string(kBodySize - 100, 't')}}),
                    R"({"error":{"code":-32602,"message":"`query` is longer than 1024 bytes"},"id":1,"jsonrpc":"2.0"})"};
     }},
    {"ASessionKeyOf2MiB",
     [] {
       return Shape{tool_call("lirn_get_session", {{"key", std::string(kBodySize - 100, 't')}}),
                    R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"No session with key `ttt*)"};
     }},
};

// 32 clients send the shape's body at once to a fresh release gateway; every one must
// get its answer, all within kAnswerLimit, and the gateway's peak memory stay below
// `peak_limit_kb`.
void check_at_once(const ShapeCase& shape_case, long peak_limit_kb) {
  const std::string program = release_gateway();
  if (program.empty()) GTEST_SKIP() << "no release tree configured (-DLIRN_RELEASE_DIR=…; `make test` sets it)";
  ASSERT_TRUE(fs::exists(program)) << program << " is missing: build it with `make release`";
  const Shape shape = shape_case.make();
  ASSERT_LE(shape.body.size(), kBodySize);
  IndexFixture index;
  Gateway gw(index, {"--pairing-code", kCode}, {}, program);
  gw.pair_token();
  const std::string request = make_request("POST", "/mcp", shape.body, gw.auth());
  std::vector<Reply> replies(kClients);
  std::latch start(kClients + 1);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      start.arrive_and_wait();
      replies[static_cast<size_t>(c)] = gw.send(request);
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  for (auto& t : clients) t.join();
  const auto took = Clock::now() - began;
  const long peak_kb = peak_memory_kb(gw.process().pid());

  const bool prefix = shape.reply.ends_with('*');
  const std::string_view want = prefix ? std::string_view(shape.reply).substr(0, shape.reply.size() - 1) : shape.reply;
  int answered = 0;
  const Reply* wrong = nullptr;
  for (const Reply& r : replies) {
    if (r.status == 200 && (prefix ? r.body.starts_with(want) : r.body == want)) {
      ++answered;
    } else if (wrong == nullptr) {
      wrong = &r;
    }
  }
  std::printf("%s: %d of %d answered in %.2f s; gateway peak %.1f MiB\n", shape_case.name, answered, kClients,
              std::chrono::duration<double>(took).count(), static_cast<double>(peak_kb) / 1024);
  EXPECT_EQ(answered, kClients) << "first wrong answer: " << (wrong ? wrong->raw.substr(0, 300) : "");
  EXPECT_LT(took, kAnswerLimit);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, peak_limit_kb);
  EXPECT_TRUE(gw.process().running());
}

std::string shape_name(const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; }

class RefusedMcpBody : public testing::TestWithParam<ShapeCase> {};
TEST_P(RefusedMcpBody, ThirtyTwoAtOnceAreAnsweredQuicklyInBoundedMemory) { check_at_once(GetParam(), kPeakLimitKb); }
INSTANTIATE_TEST_SUITE_P(GatewayRelease, RefusedMcpBody, testing::ValuesIn(kRefused), shape_name);

class AllowedMcpBody : public testing::TestWithParam<ShapeCase> {};
TEST_P(AllowedMcpBody, ThirtyTwoAtOnceAreAnsweredQuicklyInBoundedMemory) {
  check_at_once(GetParam(), kAllowedPeakLimitKb);
}
INSTANTIATE_TEST_SUITE_P(GatewayRelease, AllowedMcpBody, testing::ValuesIn(kAllowed), shape_name);

}  // namespace
}  // namespace e2e
