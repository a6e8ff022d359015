/*
 * Defines the static command table. Shared FlagSpec constants are copied into per-command arrays
 * kept in help order. Four tool commands carry their tool name and optional positional, and two
 * plain commands carry only a kind and summary. Both lists are exposed as spans over the constexpr
 * arrays, and the --project validator is defined here.
 */
#include "lirn/cli/command_table.hpp"

#include <array>

#include "lirn/util/text.hpp"

namespace lirn::cli {
namespace {

// The shared constants give search and sessions identical --project, --agent, --since and --limit
// entries; each key names the tool argument the value fills.
constexpr FlagSpec kProject{"--project", "project", "PATH",
                            "one project: an absolute path (use \"$PWD\") or a project name", &check_project,
                            FlagKind::Single};
// As a List, repeated --agent values are joined with commas into the single "agents" argument.
constexpr FlagSpec kAgent{"--agent", "agents", "ID", "only this agent; repeat the flag or comma-separate",
                          nullptr, FlagKind::List};
constexpr FlagSpec kSince{"--since", "since", "WHEN", "only what was updated at or after WHEN", nullptr,
                          FlagKind::Single};
constexpr FlagSpec kLimit{"--limit", "limit", "N", "maximum rows to return", nullptr, FlagKind::Single};

constexpr std::array kSearchFlags{kProject, kAgent, kSince, kLimit};
constexpr std::array kSessionsFlags{
    kProject, kAgent, kSince, kLimit,
    FlagSpec{"--starred", "starred", "", "only sessions starred in Lirn", nullptr, FlagKind::Switch},
};
constexpr std::array kShowFlags{
    FlagSpec{"--from", "from_seq", "SEQ", "start at this message seq (a lirn://…#N reference sets it too)",
             nullptr, FlagKind::Single},
    FlagSpec{"--messages", "max_messages", "N", "messages per page", nullptr, FlagKind::Single},
    FlagSpec{"--chars", "max_chars", "N", "character budget for the page", nullptr, FlagKind::Single},
    FlagSpec{"--message-chars", "max_message_chars", "N", "truncate each message to this many characters",
             nullptr, FlagKind::Single},
    FlagSpec{"--tools", "include_tools", "", "include tool inputs and outputs", nullptr, FlagKind::Switch},
    FlagSpec{"--thinking", "include_thinking", "", "include the assistant's thinking where the agent recorded it",
             nullptr, FlagKind::Switch},
};
constexpr std::array kProjectsFlags{kSince, kLimit};

constexpr std::array kCommandRows{
    CommandSpec{"search", "lirn_search", kSearchFlags, "search transcripts across every indexed session",
                Positional{"query", "QUERY"}},
    CommandSpec{"sessions", "lirn_list_sessions", kSessionsFlags, "list the most recently updated sessions",
                std::nullopt},
    CommandSpec{"show", "lirn_get_session", kShowFlags, "print one transcript as compact Markdown",
                Positional{"key", "KEY"}},
    CommandSpec{"projects", "lirn_list_projects", kProjectsFlags, "list projects that have session history",
                std::nullopt},
};

constexpr std::array kPlainRows{
    PlainCommand{"setup", PlainKind::Setup, "print this binary's path and how to point an agent at it"},
    PlainCommand{"index", PlainKind::Index, "build the index once, when Lirn has never run here"},
};

}  // namespace

// constinit makes the spans constant-initialised, so they are usable even during other static
// initialisation; they view namespace-scope arrays that live for the whole program.
constinit const std::span<const CommandSpec> COMMANDS{kCommandRows};
constinit const std::span<const PlainCommand> PLAIN_COMMANDS{kPlainRows};

std::optional<std::string> check_project(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  // Takes the trimmed text up to the first slash: "." and "./x" give ".", "../x" gives "..", and
  // both are refused, while ".hidden" and "/abs" pass.
  const std::string_view first = trimmed.substr(0, trimmed.find('/'));
  if (first == "." || first == "..") {
    return std::string(
        "--project needs an absolute path or a project name; pass --project \"$PWD\" for the current directory");
  }
  return std::nullopt;
}

}  // namespace lirn::cli
