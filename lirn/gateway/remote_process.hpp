#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Running the outside programs of remote mirroring (ssh, rsync) as child processes.
namespace lirn::gateway {

// What a finished child gave back, both streams captured whole.
struct ToolOutput {
  std::optional<int> exit_code;  // none when a signal ended it
  std::string out;
  std::string err;
  int signal = 0;  // the signal that ended it, when it has no exit code
};

// Starts `program` (the first executable file of that name in a PATH folder) with
// `args` as its argument vector, no shell, standard input from the null device (given
// `input`, from an unnamed file holding it) and no other inherited descriptor, and
// waits for it. Gives its output whatever its exit
// status, or an error text: "<program> not found on PATH — install <package> to sync
// remote hosts", "failed to run <program>: <system text>", or, when it runs past
// `limit` (its process group is then killed), "<program> did not finish within <n>
// seconds", and "<program> was stopped" once `stop` is requested (killed the same way,
// or not started). Given `workdir`, an open folder, the program starts in that folder,
// however its path may have changed since it was opened. Thread-safe.
std::variant<ToolOutput, std::string> run_tool(const std::string& program, std::string_view package,
                                               const std::vector<std::string>& args, std::chrono::seconds limit,
                                               std::optional<int> workdir = std::nullopt, std::stop_token stop = {},
                                               std::optional<std::string_view> input = std::nullopt);

}  // namespace lirn::gateway
