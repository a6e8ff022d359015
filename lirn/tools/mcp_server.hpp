#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/model/records.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/tools/transcript_cache.hpp"
#include "lirn/util/json.hpp"

namespace lirn {
class Store;
}

namespace lirn::tools {

// JSON-RPC error codes the server answers with.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// Limits checked by a scan of the text before it is parsed, so that a body within the
// gateway's size limit never becomes a tree many times its size, nor a reply per element.
// A text nested deeper than this is refused as a parse error.
inline constexpr size_t kMaxJsonDepth = 128;
// A longer batch is refused whole with one invalid-request error; none of it runs.
inline constexpr size_t kMaxBatchMessages = 32;
// A text with more JSON values is refused as a parse error. A tool call needs a few dozen
// (a name, a handful of arguments, a list of at most 16 agents), and a full batch of such
// calls a few hundred; a client's initialize carries a small capabilities object. The
// limit leaves a wide margin above that, yet keeps the tree of one text near a megabyte
// beside its strings, where a 2 MiB body of a million values would take about 50 MB.
inline constexpr size_t kMaxJsonValues = 10'000;

struct RpcError {
  int64_t code;
  std::string message;
};

// {"content":[{"text":…,"type":"text"}],"isError":…}
Json tool_result(std::string_view text, bool is_error);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}
Json error_response(const Json& id, int64_t code, std::string_view message);

// What an index refresh did.
struct IndexRefresh {
  // None on success, else why the index now lags its sources (the error that ended the
  // scan, or how many writes and removals failed).
  std::optional<std::string> failure;
  std::vector<UnreadSource> unread;  // what the scan could not read or parse, if it ran to the end
};

// The MCP request handler over an adapter roster, the index and a transcript cache.
// handle_line, handle_message, call_tool and parse_session may run on several threads
// at once: the adapters are read-only, the store and the transcript cache have locks
// of their own, and refresh_index scans under the scanner's process-wide gate.
class McpServer {
 public:
  McpServer(std::vector<AdapterPtr> adapters, std::shared_ptr<Store> store);

  // One JSON-RPC text (a message or a batch) in; the reply text, or none when there
  // is nothing to send (notifications only). Never throws.
  std::optional<std::string> handle_line(std::string_view text);
  std::optional<Json> handle_message(const Json& message);

  static Json initialize(const Json& params);
  std::variant<Json, RpcError> call_tool(const Json& params);

  // The session's transcript parsed live by the first adapter of its agent and host,
  // without the cache; throws lirn::Error when no adapter fits or the parse fails.
  ParsedTranscript parse_session(const SessionMeta& meta) const;
  // An incremental scan over the roster.
  IndexRefresh refresh_index();

  const std::vector<AdapterPtr>& adapters() const { return adapters_; }
  const std::shared_ptr<Store>& store() const { return store_; }
  TranscriptCache& cache() { return cache_; }

 private:
  std::vector<AdapterPtr> adapters_;
  std::shared_ptr<Store> store_;
  TranscriptCache cache_;
};

}  // namespace lirn::tools
