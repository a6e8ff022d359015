#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace lirn::gateway {

// Writes "lirn-gateway: <message>" and a newline to standard error in one call, so
// lines of concurrent connections do not interleave. Never logs secrets: callers pass
// fixed texts and error messages only.
inline void log_line(std::string_view message) {
  std::string line = "lirn-gateway: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace lirn::gateway
