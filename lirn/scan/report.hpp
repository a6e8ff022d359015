#pragma once

#include <string_view>

namespace lirn::scan_detail {

// Writes one "[scanner] " line (the newline is added) to standard error in one piece.
void print_report(std::string_view line);

}  // namespace lirn::scan_detail
