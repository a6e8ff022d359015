#include "lirn/cli/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "lirn/cli/help.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::cli {
namespace {

using tools::ToolError;

// A pipe whose ends close with the owner.
struct Pipe {
  fs::Fd read_end, write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fs::Fd(fds[0]);
    write_end = fs::Fd(fds[1]);
  }
  std::string drain() {
    write_end = fs::Fd();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(Report, CliErrorsGoToStandardErrorWithCodeTwo) {
  const Output plain = report(CliError("--db needs a path", CliError::Usage::Hide));
  EXPECT_EQ(plain.text, "lirn-cli: --db needs a path");
  EXPECT_TRUE(plain.to_stderr);
  EXPECT_EQ(plain.exit_code, 2);
  const Output with_usage = report(CliError("needs a command", CliError::Usage::Show));
  EXPECT_EQ(with_usage.text, "lirn-cli: needs a command\n\n" + std::string(usage()));
  // An argument the message quotes stays on its line; the usage text keeps its own.
  const Output quoted = report(CliError("unknown option --x\nlirn-cli: forged\t", CliError::Usage::Show));
  EXPECT_EQ(quoted.text, "lirn-cli: unknown option --x\\x0alirn-cli: forged\\x09\n\n" + std::string(usage()));
}

TEST(Report, ToolResultsMapToStreamsAndCodes) {
  struct Case {
    std::variant<std::string, ToolError> result;
    std::string text;
    bool to_stderr;
    int code;
  };
  const Case cases[] = {
      {std::string("No sessions.\n"), "No sessions.\n", false, 0},
      {ToolError::invalid_params("`limit` must be an integer"), "lirn-cli: `limit` must be an integer", true, 2},
      {ToolError::tool_failed("No session with key `x`."), "lirn-cli: No session with key `x`.", true, 1},
      {ToolError::internal("disk I/O error"), "lirn-cli: disk I/O error", true, 1},
      // An error line names paths and quotes values: each stays on the line. A failed
      // tool's own lines (the sessions an ambiguous id names) stay lines.
      {ToolError::invalid_params("unknown agent `x\ny`"), "lirn-cli: unknown agent `x\\x0ay`", true, 2},
      {ToolError::internal("cannot open /p\r\nlirn-cli: forged"), "lirn-cli: cannot open /p\\x0d\\x0alirn-cli: forged",
       true, 1},
      {ToolError::tool_failed("`d` is ambiguous — 2 sessions share that id:\n- `a:d` (A)\n- `b:d` (B)"),
       "lirn-cli: `d` is ambiguous — 2 sessions share that id:\n- `a:d` (A)\n- `b:d` (B)", true, 1},
  };
  for (const auto& c : cases) {
    const Output out = report(c.result);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.to_stderr, c.to_stderr);
    EXPECT_EQ(out.exit_code, c.code);
  }
}

TEST(Write, EndsWithExactlyOneLineFeed) {
  for (const auto& [text, printed] : std::vector<std::pair<std::string, std::string>>{
           {"", "\n"}, {"a", "a\n"}, {"a\n", "a\n"}, {"a\n\n", "a\n\n"}}) {
    Pipe out;
    EXPECT_EQ(write_to(out.write_end.get(), -1, {text, false, 3}), 3);
    EXPECT_EQ(out.drain(), printed);
  }
}

TEST(Write, BrokenPipeKeepsTheExitCodeQuietly) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe out, err;
  out.read_end = fs::Fd();
  EXPECT_EQ(write_to(out.write_end.get(), err.write_end.get(), {std::string(1 << 20, 'x'), false, 2}), 2);
  EXPECT_EQ(err.drain(), "");
}

TEST(Write, OtherWriteFailuresReportAndExitOne) {
  fs::Fd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full);
  Pipe err;
  EXPECT_EQ(write_to(full.get(), err.write_end.get(), {"text", false, 0}), 1);
  EXPECT_EQ(err.drain(), "lirn-cli: cannot write to standard output: No space left on device\n");
}

// Into a file or a pipe too: what is written there reaches a terminal later.
TEST(Write, ControlCharactersAreShownEscapedOnEveryStream) {
  const std::string hostile = "title \x1b]0;pwned\x07 \x1b[2J \xC2\x9B \x9b";
  Pipe out;
  write_to(out.write_end.get(), -1, {hostile, false, 0});
  EXPECT_EQ(out.drain(), "title \\x1b]0;pwned\\x07 \\x1b[2J \\x9b \\x9b\n");
  // A CR LF line end is a line end; a CR elsewhere is shown.
  Pipe lines;
  write_to(lines.write_end.get(), -1, {"line one\r\nline two\rstill two\r\n\r", false, 0});
  EXPECT_EQ(lines.drain(), "line one\nline two\\x0dstill two\n\\x0d\n");
}

}  // namespace
}  // namespace lirn::cli
