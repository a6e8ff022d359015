#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/util/json.hpp"

namespace lirn::cli {

// A command-line error: the message, and whether the short usage text follows it.
// Every one ends the run with exit code 2.
class CliError : public std::runtime_error {
 public:
  enum class Usage { Hide, Show };
  CliError(std::string message, Usage usage) : std::runtime_error(message), show_usage(usage == Usage::Show) {}

  bool show_usage;
};

namespace command {
// A tool call with its arguments object: string values, and `true` for switches.
struct Tool {
  std::string name;
  Json arguments = Json::object();
};
struct Help {};
struct Version {};
struct Setup {};
struct Index {};
}  // namespace command

using Command = std::variant<command::Tool, command::Help, command::Version, command::Setup, command::Index>;

struct CommandLine {
  std::optional<std::string> db;  // the --db value, when given
  Command command;
};

// Parses the program arguments (without the program name); the first error wins and
// is thrown as CliError. Flag values are passed on as text for the tools to judge.
CommandLine parse(const std::vector<std::string>& args);

// The names of the tool commands that have a flag spelled exactly `flag`, in table order.
std::vector<std::string_view> flag_owners(std::string_view flag);

enum class CommandGiven { No, Yes };
// The error for an option that no command given so far accepts.
CliError misplaced(std::string_view name, CommandGiven given);

}  // namespace lirn::cli
