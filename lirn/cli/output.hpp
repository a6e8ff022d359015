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

// "lirn-cli: message", followed by a blank line and the usage text when the error
// asks for it; standard error, exit code 2.
Output report(const CliError& error);
// A tool's text on standard output (0), or its error on standard error: invalid
// parameters 2, a failed tool or an internal error 1.
Output report(const std::variant<std::string, tools::ToolError>& result);

enum class Terminal { Raw, Escape };

// Prints the text on its stream with one final line feed added when it lacks one.
// Returns the output's exit code; a broken pipe is ignored, any other write failure
// is reported on standard error and gives 1. On a terminal, control characters are
// shown escaped so that printed transcripts cannot drive the terminal.
uint8_t write(const Output& output);
// The same on given descriptors (the error line goes to `err_fd`).
uint8_t write_to(int fd, int err_fd, const Output& output, Terminal terminal);

// The text with C0 controls other than line feed and tab, DEL and C1 controls shown
// as "\xHH" (C1 as "\u00HH"); bytes that are not valid UTF-8 are shown as "\xHH".
std::string escape_controls(std::string_view text);

}  // namespace lirn::cli
