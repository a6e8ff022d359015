/*
 * Turns errors and tool results into Output values and prints them. failure and the two report
 * overloads choose the text, stream and exit code; write and write_to then escape control
 * characters and send the text to a descriptor. A failed write is reported on the error
 * descriptor.
 */
#include "lirn/cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lirn/cli/help.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"

namespace lirn::cli {
Output failure(std::string_view message, uint8_t exit_code) {
  // escape_line keeps the message on one line, so a quoted argument holding a line feed cannot
  // forge a second "lirn-cli:" line.
  return {fmt::format("lirn-cli: {}", text::escape_line(message)), true, exit_code};
}

Output report(const CliError& error) {
  // Every command-line error exits with 2.
  Output out = failure(error.what(), 2);
  if (error.show_usage) {
    out.text += "\n\n";
    out.text += usage();
  }
  return out;
}

Output report(const std::variant<std::string, tools::ToolError>& result) {
  if (const auto* text = std::get_if<std::string>(&result)) return {*text, false, 0};
  const auto& error = std::get<tools::ToolError>(result);
  switch (error.kind()) {
    case tools::ToolError::Kind::InvalidParams: return failure(error.message(), 2);
    // Not passed through escape_line: a failed tool's message may list sessions on lines of its
    // own, and those must stay lines.
    case tools::ToolError::Kind::ToolFailed: return {fmt::format("lirn-cli: {}", error.message()), true, 1};
    case tools::ToolError::Kind::Internal: break;
  }
  return failure(error.message(), 1);
}

uint8_t write_to(int fd, int err_fd, const Output& output) {
  // Also into a file or a pipe: it is shown on a terminal later (`less -R`, `cat`).
  std::string text = text::escape_controls(output.text);
  // Exactly one line feed is added, and only when the text lacks one: "" prints "\n" and "a\n\n"
  // is printed unchanged.
  if (text.empty() || text.back() != '\n') text += '\n';
  const int err = fs::write_all(fd, text);
  // EPIPE means the reader has gone (for example a pager that was closed); the run keeps its own
  // exit code and says nothing.
  if (err == 0 || err == EPIPE) return output.exit_code;
  char buf[256];
  // The GNU strerror_r returns the description, which may or may not be written into buf.
  const char* description = strerror_r(err, buf, sizeof buf);
  (void)fs::write_all(err_fd, fmt::format("lirn-cli: cannot write to standard {}: {}\n",
                                      output.to_stderr ? "error" : "output", description));
  return 1;
}

uint8_t write(const Output& output) {
  const int fd = output.to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  return write_to(fd, STDERR_FILENO, output);
}

}  // namespace lirn::cli
