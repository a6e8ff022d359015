#pragma once

#include <string>
#include <string_view>

#include "lirn/util/json.hpp"

namespace lirn::cli {

// The short usage text printed after a command-line error that asks for it
// (no line feed after its last line).
std::string_view usage();

// The full help text, without a final line feed. Flag defaults and ranges are read
// from the tool descriptors, so they always tell the bounds the tools apply.
std::string help();
// The same, annotated from the given tool descriptors.
std::string help_from(const Json& descriptors);

// One aligned line: the label, spaces up to column `width` (counted in characters,
// never fewer than 2), the description and a line feed.
std::string row(std::string_view label, std::string_view description, size_t width);

}  // namespace lirn::cli
