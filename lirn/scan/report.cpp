#include "lirn/scan/report.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace lirn::scan_detail {

void print_report(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string could_not_read(const UnreadablePath& unreadable) {
  return fmt::format("[scanner] could not read {}: {}", unreadable.path, unreadable.error);
}

}  // namespace lirn::scan_detail
