/*
 * Implements the JSON-RPC side of the MCP server. handle_line checks one text's shape and syntax,
 * parses it, passes each message or batch element to handle_message, and serializes the reply.
 * handle_message separates notifications, client answers and requests, and routes ping,
 * initialize, tools/list and tools/call. call_tool validates the name and arguments, builds a
 * ToolContext over the store, adapters, cache and current time, and maps each ToolError kind to
 * either an error result or an RPC error. parse_session reads a transcript directly through an
 * adapter, bypassing the cache.
 */
#include "lirn/tools/mcp_server.hpp"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "lirn/store/store.hpp"
#include "lirn/tools/descriptors.hpp"
#include "lirn/tools/tool_error.hpp"
#include "lirn/tools/tools.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/json_syntax.hpp"
#include "lirn/util/text.hpp"
#include "lirn/version.hpp"

namespace lirn::tools {

namespace {

// Returned as `instructions` in every initialize reply.
constexpr std::string_view kInstructions =
    "Lirn indexes every coding-agent session on this machine (Claude Code, Codex, Cursor, Gemini CLI, OpenCode and "
    "more) and exposes them read-only. Use these tools whenever the user refers to earlier conversations or sessions "
    "with any AI coding agent: what was discussed, decided or tried, why something was done a certain way, where "
    "previous work stopped, or whether an error was seen before. Git history and the working tree do not contain "
    "that; Lirn does. Start with lirn_list_sessions (pass the current working directory as `project`) or "
    "lirn_search, then read the relevant transcript with lirn_get_session. Nothing here can modify a session.";

// These are the versions the server accepts from a client; any other requested version is answered
// with the default below.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The parse error of a text that is not JSON: where and what, in a few words. The
// text's own bytes are never quoted: the token at fault may be megabytes long.
Json parse_error_reply(const JsonFault& fault) {
  // The id is null because a text that failed to parse has no id to echo.
  return error_response(nullptr, kParseError, fmt::format("Parse error: {} at byte {}", fault.kind, fault.offset));
}

// Echoes the id exactly as received, whether number, string or object.
Json success(const Json& id, Json result) { return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }


}  // namespace

// The text becomes a single text content item. is_error marks a tool failure that still travels
// inside a successful RPC reply.
Json tool_result(std::string_view text, bool is_error) {
  return {{"content", Json::array({{{"text", text}, {"type", "text"}}})}, {"isError", is_error}};
}

// Called with a null id wherever the request's id is unknown or could not be read.
Json error_response(const Json& id, int64_t code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

McpServer::McpServer(std::vector<AdapterPtr> adapters, std::shared_ptr<Store> store)
    : adapters_(std::move(adapters)), store_(std::move(store)) {}

// Checks run on the raw text, in order: depth, batch length, value count, then syntax fault, and
// only then the real parse. Each refusal is answered with a single error, and a refused batch runs
// none of its members. Any exception left over becomes an internal error, so this function does
// not throw.
std::optional<std::string> McpServer::handle_line(std::string_view text) {
  try {
    const JsonShape shape = json_shape(text, kMaxJsonDepth);
    if (shape.too_deep) {
      return dump_json(error_response(nullptr, kParseError,
                                      fmt::format("Parse error: nesting deeper than {} levels", kMaxJsonDepth)));
    }
    // Batch length is checked before the value count. A 2 MiB batch of zeros therefore gets
    // invalid-request even though it also exceeds the value limit, and 33 numbers get one error
    // rather than 33.
    if (shape.batch > kMaxBatchMessages) return dump_json(error_response(nullptr, kInvalidRequest, "Invalid Request"));
    if (shape.values > kMaxJsonValues) {
      return dump_json(
          error_response(nullptr, kParseError, fmt::format("Parse error: more than {} values", kMaxJsonValues)));
    }
    // Found before the parser runs, which would build its own report of the fault
    // around copies of the token at fault.
    if (const auto fault = json_fault(text)) return dump_json(parse_error_reply(*fault));
    // Parses without exceptions; a discarded value is a fault that json_fault did not report.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return dump_json(error_response(nullptr, kParseError, "Parse error: invalid JSON"));
    std::optional<Json> reply;
    // A single message is answered with an object. A non-empty batch is answered with an array of
    // the replies that exist, or with nothing when every element was a notification or a client
    // answer.
    if (!value.is_array()) {
      reply = handle_message(value);
    } else if (value.empty()) {
      // An empty batch is invalid as a whole and is answered with one object, not an array.
      reply = error_response(nullptr, kInvalidRequest, "Invalid Request");
    } else {
      Json replies = Json::array();
      for (const Json& message : value) {
        if (auto one = handle_message(message)) replies.push_back(std::move(*one));
      }
      if (!replies.empty()) reply = std::move(replies);
    }
    // A reply may echo much of the request (an id, a method name): the request's tree is
    // freed before the reply's text is made, so that the two trees and the text are
    // never all held at once.
    value = Json();
    if (!reply) return std::nullopt;
    return dump_json(*reply);
  } catch (const std::exception& e) {
    // The exception text becomes the message, with a null id because the text may never have
    // parsed.
    return dump_json(error_response(nullptr, kInternalError, e.what()));
  }
}

// Returns nothing for notifications and for client answers. A null id counts as absent, so
// {"id":null,"method":"ping"} is a notification. Within a batch, a non-object element gets its own
// invalid-request reply.
std::optional<Json> McpServer::handle_message(const Json& message) {
  if (!message.is_object()) return error_response(nullptr, kInvalidRequest, "Invalid Request");
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end() && !id_it->is_null();
  const Json& id = has_id ? *id_it : json::null_value();
  const auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) {
    // Without a string method, a message that lacks an id or carries result or error is treated as
    // a client answer and gets no reply. One with an id and neither gets invalid-request carrying
    // that id.
    if (!has_id || message.contains("result") || message.contains("error")) return std::nullopt;
    return error_response(id, kInvalidRequest, "Invalid Request");
  }
  const auto& method = method_it->get_ref<const std::string&>();
  // No method runs for a message without an id, not even tools/call; only the initialized
  // notification writes a line to stderr.
  if (!has_id) {
    if (method == "notifications/initialized") std::fputs("lirn-mcp: client initialized\n", stderr);
    return std::nullopt;
  }
  // params may be absent, in which case this yields null; initialize and call_tool both treat a
  // non-object as no parameters.
  const Json& params = json::member_or_null(message, "params");
  try {
    if (method == "ping") return success(id, Json::object());
    if (method == "initialize") return success(id, initialize(params));
    if (method == "tools/list") return success(id, {{"tools", definitions()}});
    if (method == "tools/call") {
      auto outcome = call_tool(params);
      if (auto* error = std::get_if<RpcError>(&outcome)) return error_response(id, error->code, error->message);
      return success(id, std::move(std::get<Json>(outcome)));
    }
  } catch (const std::exception& e) {
    // A throwing handler fails only this message, so the other messages of a batch still run.
    return error_response(id, kInternalError, e.what());
  }
  // The method name is quoted through text::excerpt, so a very long name still gives a short
  // reply.
  return error_response(id, kMethodNotFound, "Method not found: " + text::excerpt(method));
}

// Uses the client's protocolVersion when it equals a known string and the default otherwise. A
// non-string version, non-object params and absent params all give the default.
Json McpServer::initialize(const Json& params) {
  std::string_view version = kDefaultProtocolVersion;
  if (params.is_object()) {
    const auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      for (const auto known : kProtocolVersions) {
        if (it->get_ref<const std::string&>() == known) version = known;
      }
    }
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "lirn"}, {"title", "Lirn"}, {"version", kVersion}}},
          {"instructions", kInstructions}};
}

// Absent arguments and null arguments are both treated as an empty object; any other non-object is
// invalid params. ToolFailed becomes a result with isError true, while InvalidParams and Internal
// become RPC errors carrying the error's message.
std::variant<Json, RpcError> McpServer::call_tool(const Json& params) {
  const Json* name = nullptr;
  if (params.is_object()) {
    const auto it = params.find("name");
    if (it != params.end() && it->is_string()) name = &*it;
  }
  if (!name) return RpcError{kInvalidParams, "tools/call needs a string `name`"};
  // Static, so args may point at it for the rest of the call without a fresh object each time.
  static const Json kNoArguments = Json::object();
  const Json* args = json::member(params, "arguments");
  if (args == nullptr) {
    args = &kNoArguments;
  } else if (!args->is_null() && !args->is_object()) {
    return RpcError{kInvalidParams, "`arguments` must be an object"};
  }
  // The context is built per call and dereferences store_, which therefore must be non-null.
  const ToolContext ctx{*store_, adapters_, cache_, civil::now_ms()};
  try {
    return tool_result(call(ctx, name->get_ref<const std::string&>(), *args), false);
  } catch (const ToolError& e) {
    switch (e.kind()) {
      case ToolError::Kind::ToolFailed: return tool_result(e.message(), true);
      case ToolError::Kind::InvalidParams: return RpcError{kInvalidParams, e.message()};
      case ToolError::Kind::Internal: return RpcError{kInternalError, e.message()};
    }
    // Reached only for a Kind value outside the three cases above.
    return RpcError{kInternalError, e.message()};
  }
}

// Takes the first adapter whose agent and host both match. If that adapter's parse throws, the
// failure is rethrown as Error with only the key in its message, and later adapters are not tried.
ParsedTranscript McpServer::parse_session(const SessionMeta& meta) const {
  for (const auto& adapter : adapters_) {
    if (adapter->agent() != meta.agent || adapter->host() != meta.host) continue;
    try {
      return adapter->parse_transcript(SessionFileRef::from_meta(meta));
    } catch (const std::exception&) {
      throw Error(fmt::format("could not parse the transcript of {}", meta.key));
    }
  }
  throw Error(fmt::format("no adapter reads {}", meta.key));
}

}  // namespace lirn::tools
