/*
 * Turns the program's words into a CommandLine in one left-to-right walk. Parser keeps its
 * position in i_, which option and the --db branch advance to take the next word as a value. The
 * first positional word chooses a command from COMMANDS or PLAIN_COMMANDS, and each later word is
 * checked against that choice. The first error is thrown at once, while --help and --version
 * return without reading on. finish then builds the command and places the positional under its
 * key.
 */
#include "lirn/cli/parser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lirn/cli/command_table.hpp"

namespace lirn::cli {
namespace {

using Usage = CliError::Usage;

// The command chosen so far: none, a plain command or a tool command.
struct Chosen {
  const PlainCommand* plain = nullptr;
  const CommandSpec* tool = nullptr;
  bool any() const { return plain != nullptr || tool != nullptr; }
  // Call only when any() holds: with no plain command it reads tool.
  std::string_view name() const { return plain != nullptr ? plain->name : tool->name; }
};

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  CommandLine run() {
    // Once set by "--", every later word is positional, even "--help" or "--db".
    bool options_ended = false;
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      if (options_ended) {
        positional(arg);
      } else if (arg == "--db") {
        // The next word is taken verbatim as the path, even when it starts with "-": search --db
        // --limit x gives db "--limit" and query x.
        if (i_ + 1 >= args_.size()) throw CliError("--db needs a path", Usage::Hide);
        db_ = db_path(args_[++i_]);
      } else if (arg.size() > 4 && arg.starts_with("--db=")) {
        db_ = db_path(arg.substr(5));
      } else if (arg == "--help" || arg == "-h") {
        // Returns with the db seen so far; later words are never read, so their errors do not
        // surface.
        return {db_, command::Help{}};
      } else if (arg == "--version" || arg == "-V") {
        return {db_, command::Version{}};
      } else if (arg == "--") {
        options_ended = true;
      } else if (arg.size() > 1 && arg.starts_with("-")) {
        option(arg);
      } else {
        positional(arg);
      }
    }
    return finish();
  }

 private:
  static std::string db_path(std::string value) {
    if (value.empty()) throw CliError("--db needs a path (got an empty one)", Usage::Hide);
    return value;
  }

  // Only a "--" option splits at its first '=', so "--project=a=b" has the value "a=b", while
  // "-x=1" keeps its whole text as the name.
  void option(const std::string& arg) {
    std::string name = arg;
    std::optional<std::string> value;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // An option before any command is an error, even one that some command accepts.
    if (!chosen_.any()) throw misplaced(name, CommandGiven::No);
    if (chosen_.plain != nullptr) {
      throw CliError(fmt::format("{} takes no options (got {})", chosen_.plain->name, name), Usage::Show);
    }
    const FlagSpec* spec = nullptr;
    // The flag must match a table spelling exactly, case included.
    for (const FlagSpec& f : chosen_.tool->flags) {
      if (f.flag == name) spec = &f;
    }
    if (spec == nullptr) throw misplaced(name, CommandGiven::Yes);
    const std::string key(spec->key);
    if (spec->kind == FlagKind::Switch) {
      if (value) throw CliError(fmt::format("{} takes no value", name), Usage::Show);
      // A switch's repeats are harmless: each sets the same true.
      arguments_[key] = true;
      return;
    }
    if (!value) {
      // The value word is taken verbatim, even "-5" or "--".
      if (i_ + 1 >= args_.size()) throw CliError(fmt::format("{} needs a value", name), Usage::Hide);
      value = args_[++i_];
    }
    if (spec->validator != nullptr) {
      // The validator's message, when it returns one, becomes the error unchanged and without
      // usage, as for --project ".".
      if (auto message = spec->validator(*value)) throw CliError(std::move(*message), Usage::Hide);
    }
    // A list flag joins repeats with commas: --agent codex --agent claude-code,pi gives
    // "codex,claude-code,pi". Any other flag keeps its last value, so --limit 5 --limit=7 gives
    // "7".
    if (spec->kind == FlagKind::List && arguments_.contains(key) && arguments_[key].is_string()) {
      arguments_[key] = arguments_[key].get<std::string>() + "," + *value;
    } else {
      arguments_[key] = *value;
    }
  }

  void positional(const std::string& arg) {
    if (!chosen_.any()) {
      // The first positional word picks the command by exact name; a word matching no table name
      // is an unknown command.
      for (const CommandSpec& c : COMMANDS) {
        if (c.name == arg) chosen_.tool = &c;
      }
      for (const PlainCommand& p : PLAIN_COMMANDS) {
        if (p.name == arg) chosen_.plain = &p;
      }
      if (!chosen_.any()) throw CliError(fmt::format("unknown command {}", arg), Usage::Show);
      return;
    }
    // Plain commands, and tools without a positional, take no words after their name.
    if (chosen_.plain != nullptr || !chosen_.tool->positional) {
      throw CliError(fmt::format("{} takes no arguments (got `{}`)", chosen_.name(), arg), Usage::Show);
    }
    // A second word means an unquoted query; the error suggests quoting it instead.
    if (positional_) {
      const std::string_view name = chosen_.tool->name;
      throw CliError(fmt::format("{} takes one {} — quote it: lirn-cli {} \"…\"", name,
                                 chosen_.tool->positional->placeholder, name),
                     Usage::Show);
    }
    positional_ = arg;
  }

  CommandLine finish() {
    if (!chosen_.any()) throw CliError("needs a command", Usage::Show);
    if (chosen_.plain != nullptr) {
      // Any plain command that is not Setup becomes Index.
      if (chosen_.plain->kind == PlainKind::Setup) return {db_, command::Setup{}};
      return {db_, command::Index{}};
    }
    const CommandSpec& spec = *chosen_.tool;
    if (spec.positional) {
      if (!positional_) {
        throw CliError(fmt::format("{} needs a {}", spec.name, spec.positional->placeholder), Usage::Show);
      }
      // The positional goes in under its table key (for search, "query"), beside the flag values.
      arguments_[std::string(spec.positional->key)] = *positional_;
    }
    return {db_, command::Tool{std::string(spec.tool), std::move(arguments_)}};
  }

  const std::vector<std::string>& args_;
  size_t i_ = 0;
  std::optional<std::string> db_;
  Chosen chosen_;
  std::optional<std::string> positional_;
  Json arguments_ = Json::object();
};

}  // namespace

// The vector is held by reference through the walk and must outlive the call, which it does here.
CommandLine parse(const std::vector<std::string>& args) { return Parser(args).run(); }

std::vector<std::string_view> flag_owners(std::string_view flag) {
  std::vector<std::string_view> owners;
  for (const CommandSpec& c : COMMANDS) {
    for (const FlagSpec& f : c.flags) {
      if (f.flag == flag) {
        owners.push_back(c.name);
        // The break lists each command at most once, even when it has the flag twice.
        break;
      }
    }
  }
  return owners;
}

// Three cases: no command has the flag at all; a command was given but other commands own the
// flag; or the flag came before any command.
CliError misplaced(std::string_view name, CommandGiven given) {
  const auto owners = flag_owners(name);
  if (owners.empty()) return CliError(fmt::format("unknown option {}", name), Usage::Show);
  if (given == CommandGiven::Yes) {
    return CliError(fmt::format("{} is only valid for `{}`", name, fmt::join(owners, "` and `")), Usage::Show);
  }
  return CliError(fmt::format("{} must come after the command", name), Usage::Show);
}

}  // namespace lirn::cli
