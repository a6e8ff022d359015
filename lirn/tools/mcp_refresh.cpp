#include <fmt/format.h>

#include "lirn/scan/scanner.hpp"
#include "lirn/tools/mcp_server.hpp"

namespace lirn::tools {

std::optional<std::string> McpServer::refresh_index() {
  try {
    NullEvents events;
    const ScanSummary summary = run_scan(adapters_, store_, events, ScanMode::Incremental);
    if (!summary.index_behind()) return std::nullopt;
    // The scan went on past these; the index now lags its sources, which the caller
    // must hear rather than a success.
    return fmt::format("{} session writes and {} removals failed", summary.write_failures, summary.removal_failures);
  } catch (const std::exception& e) {
    return std::string(e.what());  // an Error's what() is its outermost message
  }
}

}  // namespace lirn::tools
