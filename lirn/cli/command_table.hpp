#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The terminal client's commands: one static table drives the parser, the help text
// and the messages that name where a misplaced flag belongs.
namespace lirn::cli {

enum class FlagKind {
  Single,  // one value; a later occurrence replaces an earlier one
  List,    // values of repeated occurrences joined with ","
  Switch,  // no value; sets true
};

// A check run on a flag's value before it is stored; a message refuses the value.
using Validator = std::optional<std::string> (*)(std::string_view value);

struct FlagSpec {
  std::string_view flag;         // as typed, with its leading "--"
  std::string_view key;          // the tool-argument key it fills
  std::string_view placeholder;  // empty for a switch
  std::string_view help;
  Validator validator;           // nullptr: none
  FlagKind kind;
};

struct Positional {
  std::string_view key;
  std::string_view placeholder;
};

// A command that calls one read-only tool.
struct CommandSpec {
  std::string_view name;
  std::string_view tool;
  std::span<const FlagSpec> flags;  // in help order
  std::string_view summary;
  std::optional<Positional> positional;
};

enum class PlainKind { Setup, Index };

// A command that calls no tool and takes neither arguments nor flags.
struct PlainCommand {
  std::string_view name;
  PlainKind kind;
  std::string_view summary;
};

// The tool commands, in table order: search, sessions, show, projects.
extern const std::span<const CommandSpec> COMMANDS;
// The plain commands, in table order: setup, index.
extern const std::span<const PlainCommand> PLAIN_COMMANDS;

// The validator of --project: refuses a value whose first path component is "." or "..".
std::optional<std::string> check_project(std::string_view value);

}  // namespace lirn::cli
