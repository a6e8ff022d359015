#include <fmt/format.h>

#include "lirn/scan/scanner.hpp"
#include "lirn/tools/mcp_server.hpp"

namespace lirn::tools {

IndexRefresh McpServer::refresh_index() {
  IndexRefresh refresh;
  try {
    NullEvents events;
    ScanSummary summary = run_scan(adapters_, store_, events, ScanMode::Incremental);
    refresh.unread = std::move(summary.unread);
    if (summary.index_behind()) {
      // The scan went on past these; the index now lags its sources, which the caller
      // must hear rather than a success.
      refresh.failure =
          fmt::format("{} session writes and {} removals failed", summary.write_failures, summary.removal_failures);
    }
  } catch (const std::exception& e) {
    refresh.failure = std::string(e.what());  // an Error's what() is its outermost message
  }
  return refresh;
}

}  // namespace lirn::tools
