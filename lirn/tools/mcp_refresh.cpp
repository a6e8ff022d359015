#include "lirn/scan/scanner.hpp"
#include "lirn/tools/mcp_server.hpp"

namespace lirn::tools {

std::optional<std::string> McpServer::refresh_index() {
  try {
    NullEvents events;
    run_scan(adapters_, store_, events, ScanMode::Incremental);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());  // an Error's what() is its outermost message
  }
}

}  // namespace lirn::tools
