#pragma once

#include <string>
#include <string_view>

#include "lirn/model/records.hpp"

namespace lirn::scan_detail {

// Writes one "[scanner] " line (the newline is added) to standard error in one piece, its
// control characters, line feeds and tabs escaped (text::escape_line).
void print_report(std::string_view line);

// The "[scanner] " line that names what could not be read, and why.
std::string could_not_read(const UnreadablePath& unreadable);

}  // namespace lirn::scan_detail
