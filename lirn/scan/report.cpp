#include "lirn/scan/report.hpp"

#include <cstdio>
#include <string>

namespace lirn::scan_detail {

void print_report(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace lirn::scan_detail
