/*
 * Runs one lirn-cli command line and turns it into an Output of text and exit code. run checks
 * each argument's UTF-8, parses the line and dispatches on the command: help and version print
 * directly, setup and index go to their own routines, and any other command is a tool call. A tool
 * call opens the index read-only with its adapter roster and then calls the tool through invoke.
 * Failures end up as Output values instead of escaping: the open error, a tool's ToolError, or, in
 * main, any leftover exception, which exits 1.
 */
#include "lirn/cli/run.hpp"

#include <csignal>

#include <chrono>

#include <fmt/format.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/cli/help.hpp"
#include "lirn/cli/index_command.hpp"
#include "lirn/cli/parser.hpp"
#include "lirn/cli/setup.hpp"
#include "lirn/store/store.hpp"
#include "lirn/tools/tools.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/utf8.hpp"
#include "lirn/version.hpp"

namespace lirn::cli {
namespace {

Output run_setup(const std::optional<std::string>& db) {
  SetupInfo info;
  // The executable path is only for display, so an unreadable /proc link falls back to the bare
  // program name rather than failing setup.
  info.exe = current_exe().value_or("lirn-cli");
  // sibling_named does not check existence, so the MCP section appears only when file_info finds
  // the file beside the executable.
  if (auto mcp = sibling_named("lirn-mcp"); mcp && fs::file_info(*mcp)) info.mcp = std::move(mcp);
  info.index = path_or_default(db);
  // The store is opened only as a probe; its error text becomes the setup note, and setup still
  // exits 0.
  try {
    Store::open_read_only(info.index);
  } catch (const std::exception& e) {
    info.note = full_text(e);
  }
  return {setup_text(info), false, 0};
}

Output run_tool(const std::optional<std::string>& db, const command::Tool& tool) {
  auto opened = open_index(path_or_default(db));
  // An index that cannot be opened exits with code 2, before any tool runs.
  if (auto* error = std::get_if<std::string>(&opened)) return failure(*error, 2);
  auto& index = std::get<OpenedIndex>(opened);
  tools::TranscriptCache cache;
  auto result = invoke(*index.store, index.adapters, cache, tool.name, tool.arguments);
  // An internal error is the index's or a source's; say which index the command read.
  const auto* error = std::get_if<tools::ToolError>(&result);
  // Only Internal errors are rewritten, so usage-type tool errors keep their own wording; e.g. a
  // failing `search` on /i.db reports "search failed on the index /i.db: ...".
  if (error != nullptr && error->kind() == tools::ToolError::Kind::Internal) {
    result = tools::ToolError::internal(
        fmt::format("{} failed on the index {}: {}", tool.name, index.store->path(), error->message()));
  }
  return report(result);
}

}  // namespace

std::variant<OpenedIndex, std::string> open_index(const std::string& path) {
  try {
    OpenedIndex index;
    index.store = Store::open_read_only(path);
    index.adapters = create_adapter_roster_for(*index.store).adapters;
    return index;
  } catch (const std::exception& e) {
    return full_text(e);
  }
}

std::variant<std::string, tools::ToolError> invoke(Store& store, const std::vector<AdapterPtr>& adapters,
                                                   tools::TranscriptCache& cache, std::string_view tool,
                                                   const Json& arguments) {
  try {
    // The tool sees one clock reading, taken once per call.
    return tools::call(tools::ToolContext{store, adapters, cache, civil::now_ms()}, tool, arguments);
  } catch (const tools::ToolError& e) {
    return e;
  } catch (const std::exception& e) {
    // Any other exception is folded into an Internal ToolError, so callers only ever get a string
    // or a ToolError.
    return tools::ToolError::internal(full_text(e));
  }
}

Output run(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Every argument is checked before parsing, so an invalid one is reported with its bytes made
    // valid and without the usage text.
    if (!utf8::is_valid(arg)) {
      return report(CliError("argument is not valid UTF-8: " + utf8::to_valid(arg), CliError::Usage::Hide));
    }
  }
  CommandLine line;
  try {
    line = parse(args);
  } catch (const CliError& e) {
    return report(e);
  }
  return std::visit(
      [&](const auto& cmd) -> Output {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, command::Help>) {
          return {help(), false, 0};
        } else if constexpr (std::is_same_v<T, command::Version>) {
          return {fmt::format("lirn-cli {}", kVersion), false, 0};
        } else if constexpr (std::is_same_v<T, command::Setup>) {
          return run_setup(line.db);
        } else if constexpr (std::is_same_v<T, command::Index>) {
          return run_index(line.db);
        } else {
          return run_tool(line.db, cmd);
        }
      },
      line.command);
}

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails as an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Output output;
  try {
    output = run(args);
  } catch (const std::exception& e) {
    output = failure(full_text(e), 1);
  }
  return write(output);
}

}  // namespace lirn::cli
