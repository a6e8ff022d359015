/*
 * Tests McpServer through handle_line, backed by a store holding one indexed session and a fake
 * adapter whose transcript for it contains a byte that is not valid UTF-8. Table-driven cases pair
 * a raw input text with the exact expected reply text. They cover notifications, ids of each JSON
 * type, batches, the depth, batch and value limits, argument checks, the quoting of long client
 * values, the tools/list output and protocol-version negotiation. Further tests count adapter
 * parses and captured stderr lines to show that refused batches and notifications run nothing.
 */
#include "lirn/tools/mcp_server.hpp"

#include <gtest/gtest.h>

#include "lirn/tools/test_fixture.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::tools {
namespace {

using namespace testing;

struct McpTest : ::testing::Test {
  void SetUp() override {
    use_utc();
    // Each test opens a fresh store inside its own temporary directory, so no case sees another's
    // data.
    auto store = Store::open(dir / "lirn.db");
    auto meta = make_meta(AgentId::Codex, "", "c1", "Hello", "/p", kT0, 1);
    // The session must be indexed before the server is built, because tool calls look it up in the
    // store before asking an adapter.
    ASSERT_TRUE(store->write_session_guarded(meta, kT0, {unit(0, Role::User, "hello")}));
    // The empty second argument gives the adapter the same host as the session record, which
    // parse_session requires.
    auto codex = std::make_unique<FakeAdapter>(AgentId::Codex, "");
    ParsedTranscript t;
    t.meta = meta;
    // The indexed unit says plain "hello", but the transcript the adapter returns has an invalid
    // byte; InvalidUtf8NeverLosesTheAnswer relies on this.
    t.messages = {message(0, Role::User, "bad \xff byte")};
    codex->transcripts[meta.file_path] = t;
    // A raw pointer is kept to read the parse counter; the server owns the adapter through the
    // vector moved into it.
    adapter = codex.get();
    std::vector<AdapterPtr> adapters;
    adapters.push_back(std::move(codex));
    server = std::make_unique<McpServer>(std::move(adapters), store);
  }

  fs::TempDir dir;
  FakeAdapter* adapter = nullptr;
  std::unique_ptr<McpServer> server;
};

static_assert(std::is_move_constructible_v<McpServer>, "the gateway replaces its server by value");

// Sentinel for an absent reply, so value_or lets every case compare as a string.
constexpr const char* kNoReply = "<no reply>";

// Builds the expected error text in serialized key order. id is inserted as raw JSON, so a string
// id must be passed with its quotes, as in the "unknown method" case.
std::string err(const char* id, int code, const std::string& message) {
  return std::string(R"({"error":{"code":)") + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" +
         id + R"(,"jsonrpc":"2.0"})";
}

// Builds the expected success text; result is inserted as raw JSON.
std::string ok(const char* id, const std::string& result) {
  return std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

// Each case is one raw text in and either the exact reply text or kNoReply out.
TEST_F(McpTest, HandleLine) {
  // Ten thousand opening brackets that are never closed must be refused as too deep, not reported
  // as unterminated text.
  const std::string deep(10'000, '[');
  // Exactly kMaxJsonDepth levels pass the scan. The outer array is then a batch of one non-object
  // element, answered with a one-element array.
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  // One level past the limit is refused even though the brackets balance.
  const std::string over_limit = std::string(129, '[') + std::string(129, ']');
  // Every refusal made before parsing has this shape: a null id, because no id has been read yet.
  const std::string invalid_request = err("null", -32600, "Invalid Request");
  // The lirn_list_projects text for the fixture store; \n stays escaped because it is embedded in
  // expected JSON text.
  const std::string projects_text =
      "1 project — most recently active first.\\n\\n- /p — p · 1 session · last active 2026-01-01 00:00:00\\n\\n"
      "Use a path as `project` in lirn_list_sessions or lirn_search.\\nIndex covers activity up to 2026-01-01 "
      "00:00:00 (local time); Lirn keeps it fresh while it is running.";
  // Text for an unknown key. It arrives as a result with isError true, not as an RPC error.
  const std::string no_session =
      "No session with key `codex:zzz`. Keys look like `claude-code:<id>` (or `<agent>:<host>:<id>` for remote "
      "hosts); get one from lirn_search or lirn_list_sessions.";
  // A batch of n bare numbers. Each is a non-object, so within the cap each gets its own
  // invalid-request reply.
  const auto numbers = [](size_t n) {
    std::string batch = "[5";
    for (size_t i = 1; i < n; ++i) batch += ",5";
    return batch + "]";
  };
  // The expected reply to exactly kMaxBatchMessages numbers: one invalid-request object per
  // element, in order, inside an array.
  std::string full_batch_reply = "[" + invalid_request;
  for (size_t i = 1; i < kMaxBatchMessages; ++i) full_batch_reply += "," + invalid_request;
  full_batch_reply += "]";
  // Four values besides the params' elements: the message, its id, "ping" and the array.
  const auto ping_with_values = [](size_t n) {
    // With n params elements the text holds n + 4 values. n = kMaxJsonValues - 4 gives exactly
    // 10000 and passes, while one more element gives 10001 and is refused.
    std::string line = R"({"id":1,"method":"ping","params":[0)";
    for (size_t i = 1; i < n; ++i) line += ",0";
    return line + "]}";
  };
  // The value-limit refusal always carries a null id, even when the text is a request with an id,
  // because it comes before parsing.
  const std::string too_many_values = err("null", -32700, "Parse error: more than 10000 values");
  // Ids keep their JSON type in replies, including an unsigned value beyond int64, a float and the
  // empty string. An object id comes back with its keys sorted. A byte-order mark does not hide an
  // oversized batch. "arguments null" and "arguments absent" both succeed. An unknown tool or a
  // bad argument is an RPC error, while an unknown key is an error result.
  const struct {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"white space around", " \n{\"id\":1,\"method\":\"ping\"}\r\n ", ok("1", "{}")},
      {"ping notification", R"({"jsonrpc":"2.0","method":"ping"})", kNoReply},
      {"null id is a notification", R"({"id":null,"method":"ping"})", kNoReply},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kNoReply},
      {"initialized with an id", R"({"id":3,"method":"notifications/initialized"})",
       err("3", -32601, "Method not found: notifications/initialized")},
      {"unknown method", R"({"id":"x","method":"resources/list"})", err("\"x\"", -32601, "Method not found: resources/list")},
      {"id 0", R"({"id":0,"method":"ping"})", ok("0", "{}")},
      {"id empty string", R"({"id":"","method":"ping"})", ok("\"\"", "{}")},
      {"id object", R"({"id":{"b":[1],"a":2},"method":"ping"})", ok(R"({"a":2,"b":[1]})", "{}")},
      {"id negative", R"({"id":-7,"method":"ping"})", ok("-7", "{}")},
      {"id unsigned", R"({"id":18446744073709551615,"method":"ping"})", ok("18446744073709551615", "{}")},
      {"id float", R"({"id":1.5,"method":"ping"})", ok("1.5", "{}")},
      {"batch mixed", R"([{"id":1,"method":"ping"},{"method":"ping"},{"id":2,"method":"nope"}])",
       "[" + ok("1", "{}") + "," + err("2", -32601, "Method not found: nope") + "]"},
      {"batch of notifications", R"([{"method":"ping"},{"method":"notifications/initialized"}])", kNoReply},
      {"batch of client answers", R"([{"id":9,"result":{}},{"id":8,"error":{"code":1}}])", kNoReply},
      {"empty batch", "[]", invalid_request},
      {"batch of a number", "[5]", "[" + invalid_request + "]"},
      {"batch at its cap", numbers(kMaxBatchMessages), full_batch_reply},
      {"batch past its cap", numbers(kMaxBatchMessages + 1), invalid_request},
      {"byte-order mark before a batch past its cap", "\xEF\xBB\xBF" + numbers(kMaxBatchMessages + 1),
       invalid_request},
      {"batch past its cap that is not JSON either", numbers(kMaxBatchMessages + 1) + "}", invalid_request},
      {"values at their limit", ping_with_values(kMaxJsonValues - 4), ok("1", "{}")},
      {"values past their limit", ping_with_values(kMaxJsonValues - 3), too_many_values},
      {"values past their limit in a batch", "[" + ping_with_values(kMaxJsonValues) + "]", too_many_values},
      {"not an object", "5", invalid_request},
      {"id without method", R"({"id":4})", err("4", -32600, "Invalid Request")},
      {"method not a string", R"({"id":4,"method":7})", err("4", -32600, "Invalid Request")},
      {"no id, no method", R"({"params":{}})", kNoReply},
      {"client answer", R"({"id":4,"result":{"ok":true}})", kNoReply},
      {"not JSON", "hello", err("null", -32700, "Parse error: expected a value at byte 0")},
      {"empty text", "", err("null", -32700, "Parse error: unexpected end of text at byte 0")},
      {"two JSON values", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
       err("null", -32700, "Parse error: text after the value at byte 25")},
      {"number beyond a double", R"({"id":1,"method":"ping","params":88e8444})",
       err("null", -32700, "Parse error: number out of range at byte 33")},
      {"10,000-deep nesting", deep, err("null", -32700, "Parse error: nesting deeper than 128 levels")},
      {"129 levels", over_limit, err("null", -32700, "Parse error: nesting deeper than 128 levels")},
      {"128 levels", at_limit, "[" + invalid_request + "]"},
      {"brackets inside strings do not nest", R"({"id":"[[[[[[[[[[","method":"ping"})",
       ok(R"("[[[[[[[[[[")", "{}")},
      {"call without name", R"({"id":5,"method":"tools/call","params":{}})",
       err("5", -32602, "tools/call needs a string `name`")},
      {"call without params", R"({"id":5,"method":"tools/call"})", err("5", -32602, "tools/call needs a string `name`")},
      {"arguments array", R"({"id":5,"method":"tools/call","params":{"name":"lirn_list_projects","arguments":[]}})",
       err("5", -32602, "`arguments` must be an object")},
      {"arguments string", R"({"id":5,"method":"tools/call","params":{"name":"lirn_list_projects","arguments":"x"}})",
       err("5", -32602, "`arguments` must be an object")},
      {"arguments null", R"({"id":5,"method":"tools/call","params":{"name":"lirn_list_projects","arguments":null}})",
       ok("5", R"({"content":[{"text":")" + projects_text + R"(","type":"text"}],"isError":false})")},
      {"arguments absent", R"({"id":5,"method":"tools/call","params":{"name":"lirn_list_projects"}})",
       ok("5", R"({"content":[{"text":")" + projects_text + R"(","type":"text"}],"isError":false})")},
      {"unknown tool", R"({"id":6,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       err("6", -32602, "Unknown tool: nope")},
      {"tool refuses an argument",
       R"({"id":6,"method":"tools/call","params":{"name":"lirn_search","arguments":{"query":"x","limit":"lots"}}})",
       err("6", -32602, "`limit` must be an integer")},
      {"tool failure is a result",
       R"({"id":7,"method":"tools/call","params":{"name":"lirn_get_session","arguments":{"key":"codex:zzz"}}})",
       ok("7", R"({"content":[{"text":")" + no_session + R"(","type":"text"}],"isError":true})")},
  };
  // value_or turns an absent reply into kNoReply so notifications compare like any other case, and
  // the case name labels each failure.
  for (const auto& c : cases) {
    const auto reply = server->handle_line(c.line);
    EXPECT_EQ(reply.value_or(kNoReply), c.want) << c.name;
  }
}

// Every answer that quotes a client's value quotes at most a short piece of it, cut on a
// character boundary and marked, however long the value: a megabyte method, tool name,
// agent, since, key or project gets an answer of a few hundred bytes.
TEST_F(McpTest, ClientValuesAreQuotedCut) {
  // One mebibyte of 'v', far beyond any quoting limit, so every reply must show the cut form.
  const std::string huge(size_t{1} << 20, 'v');
  // The expected excerpt: the first 100 bytes followed by an ellipsis.
  const std::string cut = std::string(100, 'v') + "…";
  // Each request is a tools/call with id 1; args builds its params from a tool name and an
  // arguments object.
  const auto call = [](const Json& params) {
    return dump_json(Json{{"id", 1}, {"method", "tools/call"}, {"params", params}});
  };
  const auto args = [&](const char* tool, const Json& arguments) {
    return call(Json{{"name", tool}, {"arguments", arguments}});
  };
  // error and result build the expected reply text through the same helpers the server uses, so
  // only the messages differ.
  const auto error = [](int64_t code, const std::string& message) {
    return dump_json(error_response(1, code, message));
  };
  const auto result = [](const std::string& text, bool is_error) {
    return dump_json(Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", tool_result(text, is_error)}});
  };
  // The method cases pin the cut to a character boundary. 99 ASCII bytes followed by a two-byte
  // character would end at byte 101, so the character is dropped. 98 bytes plus that character
  // make exactly 100 bytes and are quoted whole with no ellipsis. An unmatched project is a normal
  // result that lists the known projects.
  const struct {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"method", dump_json(Json{{"id", 1}, {"method", huge}}), error(kMethodNotFound, "Method not found: " + cut)},
      {"method cut before a two-byte character",
       dump_json(Json{{"id", 1}, {"method", std::string(99, 'm') + "é" + huge}}),
       error(kMethodNotFound, "Method not found: " + std::string(99, 'm') + "…")},
      {"method of 100 bytes", dump_json(Json{{"id", 1}, {"method", std::string(98, 'm') + "é"}}),
       error(kMethodNotFound, "Method not found: " + std::string(98, 'm') + "é")},
      {"tool", call(Json{{"name", huge}}), error(kInvalidParams, "Unknown tool: " + cut)},
      {"agent", args("lirn_list_sessions", {{"agents", Json::array({huge})}}),
       error(kInvalidParams, "unknown agent `" + cut +
                                 "`; valid ids: claude-code, codex, grok, dsh, cursor, opencode, pi, omp, kiro, kimi, "
                                 "gemini, copilot, antigravity, qoder, hermes, openclaw")},
      {"since", args("lirn_list_projects", {{"since", huge}}),
       error(kInvalidParams, "`since` not understood: `" + cut + "` (use 30m / 24h / 7d / 2w or an ISO date/time)")},
      {"key", args("lirn_get_session", {{"key", huge}}),
       result("No session with key `" + cut +
                  "`. Keys look like `claude-code:<id>` (or `<agent>:<host>:<id>` for remote hosts); get one from "
                  "lirn_search or lirn_list_sessions.",
              true)},
      {"project", args("lirn_list_sessions", {{"project", huge}}),
       result("No indexed project matches `" + cut +
                  "`.\n\nKnown projects (most recently active first):\n- /p — p · 1 session\n\nPass one of these "
                  "paths (or the project name), or omit `project` to cover everything.",
              false)},
  };
  for (const auto& c : cases) {
    const auto reply = server->handle_line(c.line);
    ASSERT_TRUE(reply) << c.name;
    // 8192 bytes bound every reply, against a 1 MiB value in the request.
    EXPECT_LT(reply->size(), 8192u) << c.name;
    EXPECT_EQ(*reply, c.want) << c.name;
  }
}

// The whole "tools/list" reply, byte for byte.
TEST_F(McpTest, ToolsListGolden) {
  // Any change to a descriptor, a bound or an agent id changes this text. Keys appear sorted at
  // every level, and the integer ranges shown are those the bounds records hold.
  const std::string golden =
    R"GOLDEN({"id":1,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},"description":"Full-text search across every indexed coding-agent session on this machine (user prompts, assistant replies, tool names and inputs). Use it when the user asks whether something was discussed, tried or solved before, or wants the conversation about a topic, an error message, a file or a decision — git history does not hold that. Terms are ANDed; CJK text and code substrings like `useEffect(` work. Returns matching sessions with up to three snippets each, plus a `lirn://session/<key>#<seq>` reference per snippet that you can read with lirn_get_session.","inputSchema":{"properties":{"agents":{"description":"Only sessions from these agents (ids as listed). Omit for all agents.","items":{"enum":["claude-code","codex","grok","dsh","cursor","opencode","pi","omp","kiro","kimi","gemini","copilot","antigravity","qoder","hermes","openclaw"],"type":"string"},"type":"array"},"limit":{"default":10,"description":"Maximum sessions to return.","maximum":30,"minimum":1,"type":"integer"},"project":{"description":"Scope to one project. Pass an absolute path — your current working directory is ideal: Lirn matches the enclosing indexed project, or every project below a parent directory — or a project name. Omit to cover all projects.","type":"string"},"query":{"description":"Search terms. Terms shorter than 3 characters fall back to a slower substring scan.","type":"string"},"since":{"description":"Only sessions updated at or after this time: relative (30m, 24h, 7d, 2w) or an ISO date/time (2026-09-01, 2026-09-01T09:30:00Z).","type":"string"}},"required":["query"],"type":"object"},"name":"lirn_search","title":"Search session history")GOLDEN"
    R"GOLDEN(},{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},"description":"Most recently updated coding-agent sessions, optionally scoped to a project, to some agents, to a time window, or to starred sessions. Use it when the user asks what they or an agent worked on recently, wants to resume or continue earlier work, or refers to \"yesterday's session\", \"last time\", \"what Codex did here\" — pass the current working directory as `project`. It returns the session keys lirn_get_session needs. Subagent sessions are folded into their parents; archived sessions are excluded.","inputSchema":{"properties":{"agents":{"description":"Only sessions from these agents (ids as listed). Omit for all agents.","items":{"enum":["claude-code","codex","grok","dsh","cursor","opencode","pi","omp","kiro","kimi","gemini","copilot","antigravity","qoder","hermes","openclaw"],"type":"string"},"type":"array"},"limit":{"default":20,"maximum":100,"minimum":1,"type":"integer"},"project":{"description":"Scope to one project. Pass an absolute path — your current working directory is ideal: Lirn matches the enclosing indexed project, or every project below a parent directory — or a project name. Omit to cover all projects.","type":"string"},"since":{"description":"Only sessions updated at or after this time: relative (30m, 24h, 7d, 2w) or an ISO date/time (2026-09-01, 2026-09-01T09:30:00Z).","type":"string"},"starred":{"default":false,"description":"Only sessions the user starred in Lirn.","type":"boolean"}},"type":"object"},"name":"lirn_list_sessions","title":"List recent sessions")GOLDEN"
    R"GOLDEN(},{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},"description":"Read one session's transcript, parsed live from the agent's own files, as compact Markdown: user and assistant messages with `[seq N]` markers, tool calls folded to one line each, injected context omitted. Use it after lirn_search or lirn_list_sessions to see what actually happened — the reasoning, the decisions and the exact steps of an earlier session. Paginated: when the reply ends with a `from_seq` hint, call again with it to continue. Accepts a session key or a `lirn://session/<key>#<seq>` reference (the seq becomes the starting point).","inputSchema":{"properties":{"from_seq":{"description":"Start at this message seq (inclusive). Default: the beginning.","minimum":0,"type":"integer"},"include_thinking":{"default":false,"description":"Include the assistant's thinking/reasoning text where the agent recorded it.","type":"boolean"},"include_tools":{"default":false,"description":"Include tool-call inputs and outputs (verbose).","type":"boolean"},"key":{"description":"Session key such as `claude-code:1b2c…`, or a lirn://session/… reference.","type":"string"},"max_chars":{"default":20000,"description":"Character budget per page.","maximum":100000,"minimum":200,"type":"integer"},"max_message_chars":{"default":4000,"description":"Longer messages are truncated to this many characters.","maximum":50000,"minimum":100,"type":"integer"},"max_messages":{"default":60,"description":"Messages per page.","maximum":200,"minimum":1,"type":"integer"}},"required":["key"],"type":"object"},"name":"lirn_get_session","title":"Read a session transcript")GOLDEN"
    R"GOLDEN(},{"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},"description":"Projects (working directories) that have coding-agent session history, most recently active first, with session counts. Use it when the user asks broadly what they have been working on (\"which projects did I touch this month?\") or to find the right `project` value for the other tools.","inputSchema":{"properties":{"limit":{"default":50,"maximum":200,"minimum":1,"type":"integer"},"since":{"description":"Only sessions updated at or after this time: relative (30m, 24h, 7d, 2w) or an ISO date/time (2026-09-01, 2026-09-01T09:30:00Z).","type":"string"}},"type":"object"},"name":"lirn_list_projects","title":"List indexed projects"}]}})GOLDEN";
  // Comparing the optional reply to a string also fails when no reply came back.
  EXPECT_EQ(server->handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), golden);
}

// A notification returns no reply, and the captured stderr must hold exactly its one log line.
TEST_F(McpTest, ClientInitializedIsLoggedOnce) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(server->handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lirn-mcp: client initialized\n");
}

// Every known version is echoed back as sent. An unknown version, a numeric version, an array
// params and absent params all fall back to the default.
TEST_F(McpTest, InitializeNegotiatesTheProtocolVersion) {
  const struct {
    const char* params;
    const char* version;
  } cases[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"([])", "2025-06-18"},
      {nullptr, "2025-06-18"},
  };
  for (const auto& c : cases) {
    std::string line = R"({"id":1,"method":"initialize")";
    if (c.params) line += std::string(R"(,"params":)") + c.params;
    line += "}";
    // value() throws when no reply came back, which fails the test instead of comparing against
    // nothing.
    const Json reply = Json::parse(server->handle_line(line).value());
    EXPECT_EQ(reply["result"]["protocolVersion"], c.version) << line;
  }
  // Pins the whole initialize reply, including capabilities, instructions and serverInfo, in
  // serialized key order.
  EXPECT_EQ(server->handle_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")"
            "Lirn indexes every coding-agent session on this machine (Claude Code, Codex, Cursor, Gemini CLI, "
            "OpenCode and more) and exposes them read-only. Use these tools whenever the user refers to earlier "
            "conversations or sessions with any AI coding agent: what was discussed, decided or tried, why something "
            "was done a certain way, where previous work stopped, or whether an error was seen before. Git history "
            "and the working tree do not contain that; Lirn does. Start with lirn_list_sessions (pass the current "
            "working directory as `project`) or lirn_search, then read the relevant transcript with "
            "lirn_get_session. Nothing here can modify a session.\",\"protocolVersion\":\"2024-11-05\","
            R"("serverInfo":{"name":"lirn","title":"Lirn","version":"0.6.4"}}})");
}

// A tools/call without an id must not reach the adapter, so parses stays 0. The same call with an
// id parses once, here with the bare key c1.
TEST_F(McpTest, NotificationsRunNoTool) {
  EXPECT_EQ(server->handle_line(
                R"({"method":"tools/call","params":{"name":"lirn_get_session","arguments":{"key":"codex:c1"}}})"),
            std::nullopt);
  EXPECT_EQ(adapter->parses, 0);
  EXPECT_TRUE(server->handle_line(
                        R"({"id":1,"method":"tools/call","params":{"name":"lirn_get_session","arguments":{"key":"c1"}}})")
                  .has_value());
  EXPECT_EQ(adapter->parses, 1);
}

// The transcript's invalid byte comes back replaced, so the whole reply stays valid UTF-8 and its
// text survives. A request that is itself invalid UTF-8 gets a parse error that is also valid
// UTF-8, because the input is never quoted.
TEST_F(McpTest, InvalidUtf8NeverLosesTheAnswer) {
  const auto reply =
      server->handle_line(R"({"id":1,"method":"tools/call","params":{"name":"lirn_get_session","arguments":{"key":"c1"}}})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(utf8::is_valid(*reply));
  EXPECT_NE(reply->find("bad \xEF\xBF\xBD byte"), std::string::npos) << *reply;
  const auto parse_error = server->handle_line("\xff\xfe garbage");
  ASSERT_TRUE(parse_error);
  EXPECT_TRUE(utf8::is_valid(*parse_error));
  EXPECT_TRUE(parse_error->starts_with(R"({"error":{"code":-32700,"message":"Parse error: )")) << *parse_error;
}

TEST_F(McpTest, HugeNestingIsRefusedQuickly) {
  for (const char open : {'[', '{'}) {
    // 2 MiB of a single opening bracket or brace gets the depth error, not a fault found later in
    // the body.
    const std::string body(2 * 1024 * 1024, open);
    EXPECT_EQ(server->handle_line(body), err("null", -32700, "Parse error: nesting deeper than 128 levels"));
  }
  // Deep nesting inside an otherwise fine request.
  std::string nested = R"({"id":1,"method":"tools/call","params":{"name":"lirn_search","arguments":{"query":)";
  // Depth counts through the whole text: 200 levels inside the query argument refuse the request
  // before any tool runs.
  nested += std::string(200, '[') + std::string(200, ']') + "}}}";
  // The refusal has a null id even though the request carried id 1, because the shape scan runs
  // before anything is parsed.
  EXPECT_EQ(server->handle_line(nested), err("null", -32700, "Parse error: nesting deeper than 128 levels"));
}

// Requests that read a transcript, every other one a notification that logs a line.
std::string mixed_batch(size_t n) {
  // Even positions are tools/call requests whose id is their index; odd positions are initialized
  // notifications. For an even n this gives n/2 replies and n/2 log lines.
  Json batch = Json::array();
  for (size_t i = 0; i < n; ++i) {
    if (i % 2 == 1) {
      batch.push_back(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
      continue;
    }
    batch.push_back(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                         {"params", {{"name", "lirn_get_session"}, {"arguments", {{"key", "codex:c1"}}}}}});
  }
  return dump_json(batch);
}

TEST_F(McpTest, ABatchPastItsCapIsRefusedWholeAndRunsNothing) {
  ::testing::internal::CaptureStderr();
  // One past the cap: the whole batch gets a single invalid-request error with a null id.
  EXPECT_EQ(server->handle_line(mixed_batch(kMaxBatchMessages + 1)), err("null", -32600, "Invalid Request"));
  // Empty stderr shows that not even the notifications were handled.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no notification ran";
  // parses stays 0, so no tools/call reached the adapter.
  EXPECT_EQ(adapter->parses, 0) << "no request ran";

  ::testing::internal::CaptureStderr();
  const auto full = server->handle_line(mixed_batch(kMaxBatchMessages));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(full);
  const Json replies = Json::parse(*full);
  // Only the requests answer: 32 messages give 16 replies, each a successful result.
  ASSERT_EQ(replies.size(), kMaxBatchMessages / 2);
  for (const Json& reply : replies) EXPECT_EQ(reply["result"]["isError"], false) << reply;
  // 16 lines show that each notification in the full batch was handled exactly once.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(kMaxBatchMessages / 2));
}

// A 2 MiB body of each shape that used to become a tree of about 50 MB, a million
// replies, or an error quoting the whole body: one short error each.
TEST_F(McpTest, HugeBodiesAreAnsweredWithOneError) {
  const size_t size = 2 * 1024 * 1024;
  // Fills an array with copies of element separated by commas, stopping while the text still fits
  // in size bytes.
  const auto batch_of = [&](std::string_view element) {
    std::string body = "[";
    while (body.size() + element.size() + 2 <= size) body.append(element).push_back(',');
    // The trailing comma becomes the closing bracket.
    body.back() = ']';
    return body;
  };
  // A single ping whose params array holds about a million zeros: one well-formed request that
  // only the value count refuses.
  std::string params = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)";
  while (params.size() + 4 <= size) params += "0,";
  params.back() = ']';
  params += '}';
  const std::string too_many_values = err("null", -32700, "Parse error: more than 10000 values");
  // Faults inside a token of megabytes are named in a few words, the token never quoted.
  const std::string digits(size - 2, '7');
  const std::string text(size - 2, 't');
  // An unterminated string is reported at size - 1, where the input ran out, and the control
  // character sits at that same offset. The four batch cases are refused by length before values
  // are counted. The last case is refused by the value count, which runs before any syntax check.
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"a number of 2 MiB", digits, err("null", -32700, "Parse error: number out of range at byte 0")},
      {"digits inside a batch", "[" + digits + "]", err("null", -32700, "Parse error: number out of range at byte 1")},
      {"an unterminated string", "\"" + text,
       err("null", -32700, "Parse error: unterminated string at byte " + std::to_string(size - 1))},
      {"a string ending in a control character", "\"" + text + "\x01",
       err("null", -32700, "Parse error: control character in string at byte " + std::to_string(size - 1))},
      {"batch of numbers", batch_of("0"), err("null", -32600, "Invalid Request")},
      {"batch of strings", batch_of(R"("")"), err("null", -32600, "Invalid Request")},
      {"batch of empty objects", batch_of("{}"), err("null", -32600, "Invalid Request")},
      {"batch of requests", batch_of(R"({"id":1,"method":"ping"})"), err("null", -32600, "Invalid Request")},
      {"params of a million values", params, too_many_values},
      {"one object of many members", batch_of(R"("k":0)").replace(0, 1, "{").replace(size - 1, 1, "}"),
       too_many_values},
  };
  for (const auto& c : cases) {
    // Checking the size first keeps each case within the 2 MiB body the test is about.
    ASSERT_LE(c.body.size(), size) << c.name;
    EXPECT_EQ(server->handle_line(c.body), c.want) << c.name;
  }
}

// parse_session matches on agent and host, not on the file path alone; each failure surfaces as
// Error.
TEST_F(McpTest, ParseSessionUsesTheAdapterOfTheSessionsAgentAndHost) {
  // The fixture session's own record: the fake adapter holds its transcript, so its one message
  // comes back.
  auto meta = make_meta(AgentId::Codex, "", "c1", "Hello", "/p", kT0, 1);
  EXPECT_EQ(server->parse_session(meta).messages.size(), 1u);
  // Same agent and host, but a file the fake adapter has no transcript for, so the parse fails.
  meta.file_path = "/fixture/codex/deleted.jsonl";
  EXPECT_THROW(server->parse_session(meta), Error);
  // Host box matches no adapter in the roster, whose only adapter has an empty host.
  auto remote = make_meta(AgentId::Codex, "box", "c1", "Hello", "/p", kT0, 1);
  remote.file_path = "/fixture/codex/c1.jsonl";  // a file the local adapter could read
  EXPECT_THROW(server->parse_session(remote), Error);
  // No adapter for this agent exists at all, so the call throws without a parse.
  EXPECT_THROW(server->parse_session(make_meta(AgentId::Kiro, "", "k", "", "", kT0, 1)), Error);
}

}  // namespace
}  // namespace lirn::tools
