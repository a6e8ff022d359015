#include "lirn/scan/report.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "lirn/util/text.hpp"

namespace lirn::scan_detail {

void print_report(std::string_view line) {
  // The line names agents' files and quotes their errors: outside text, kept on its line.
  std::string out = text::escape_line(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string could_not_read(const UnreadablePath& unreadable) {
  return fmt::format("[scanner] could not read {}: {}", unreadable.path, unreadable.error);
}

}  // namespace lirn::scan_detail
