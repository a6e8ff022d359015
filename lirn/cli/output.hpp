#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lirn/cli/parser.hpp"
#include "lirn/tools/tool_error.hpp"

namespace lirn::cli {

// What one run prints, where, and the exit code once it is written.
struct Output {
  std::string text;
  bool to_stderr = false;
  uint8_t exit_code = 0;
};

// "lirn-cli: message" on standard error with the given exit code, the message kept on
// that one line (text::escape_line): it quotes paths, arguments and error chains.
Output failure(std::string_view message, uint8_t exit_code);
// The failure line of the error, followed by a blank line and the usage text when the
// error asks for it; exit code 2.
Output report(const CliError& error);
// A tool's text on standard output (0), or its error on standard error: invalid
// parameters 2, a failed tool or an internal error 1. A failed tool's message may hold
// lines of its own (the sessions an ambiguous id names), its values already escaped.
Output report(const std::variant<std::string, tools::ToolError>& result);

// Prints the text on its stream, its control characters escaped (text::escape_controls)
// wherever it goes, with one final line feed added when it lacks one. Returns the
// output's exit code; a broken pipe is ignored, any other write failure is reported on
// standard error and gives 1.
uint8_t write(const Output& output);
// The same on given descriptors (the error line goes to `err_fd`).
uint8_t write_to(int fd, int err_fd, const Output& output);

}  // namespace lirn::cli
