/*
 * Tests the command-line parser: the exact message and usage setting of each error, the arguments
 * object each tool command builds, the early return of help and version, plain commands,
 * flag_owners' order and check_project. Expected messages follow the spellings in the command
 * table, so renaming a flag or a command changes these rows.
 */
#include "lirn/cli/parser.hpp"

#include <gtest/gtest.h>

#include "lirn/cli/command_table.hpp"

namespace lirn::cli {
namespace {

using Args = std::vector<std::string>;

// The --project validator's message, expected for every relative-dot value whatever the spelling
// of the option.
constexpr const char* kProjectMessage =
    "--project needs an absolute path or a project name; pass --project \"$PWD\" for the current directory";

struct ErrorCase {
  Args args;
  std::string message;
  bool usage;
};

TEST(Parse, ErrorsCarryTheExactMessageAndUsageFlag) {
  // Each row's words fail at their first bad word: "bogus --help" fails on bogus before --help is
  // seen, and "-x=1" keeps its whole text as the unknown name.
  const ErrorCase cases[] = {
      {{}, "needs a command", true},
      {{"bogus"}, "unknown command bogus", true},
      {{"bogus", "--help"}, "unknown command bogus", true},
      {{"-"}, "unknown command -", true},
      {{""}, "unknown command ", true},
      {{"Search", "x"}, "unknown command Search", true},
      {{"sessions", "--db"}, "--db needs a path", false},
      {{"sessions", "--db=", "--limit", "1"}, "--db needs a path (got an empty one)", false},
      {{"index", "--db", ""}, "--db needs a path (got an empty one)", false},
      {{"--limit", "5", "search", "x"}, "--limit must come after the command", true},
      {{"--bogus"}, "unknown option --bogus", true},
      {{"-x=1", "search"}, "unknown option -x=1", true},
      {{"search", "x", "--bogus"}, "unknown option --bogus", true},
      {{"search", "x", "--bogus=1"}, "unknown option --bogus", true},
      {{"show", "k", "--since", "7d"}, "--since is only valid for `search` and `sessions` and `projects`", true},
      {{"show", "k", "--starred"}, "--starred is only valid for `sessions`", true},
      {{"projects", "--project=/a"}, "--project is only valid for `search` and `sessions`", true},
      {{"index", "--limit", "5"}, "index takes no options (got --limit)", true},
      {{"setup", "--x=1"}, "setup takes no options (got --x)", true},
      {{"sessions", "--starred=yes"}, "--starred takes no value", true},
      {{"search", "x", "--limit"}, "--limit needs a value", false},
      {{"sessions", "--project", "."}, kProjectMessage, false},
      {{"sessions", "--project", "../x"}, kProjectMessage, false},
      {{"sessions", "--project= ./app"}, kProjectMessage, false},
      {{"setup", "now"}, "setup takes no arguments (got `now`)", true},
      {{"sessions", "extra"}, "sessions takes no arguments (got `extra`)", true},
      {{"search", "rate", "limiter"}, "search takes one QUERY — quote it: lirn-cli search \"…\"", true},
      {{"show", "a", "--", "b"}, "show takes one KEY — quote it: lirn-cli show \"…\"", true},
      {{"search"}, "search needs a QUERY", true},
      {{"show", "--tools"}, "show needs a KEY", true},
      // The first error wins, whatever follows it.
      {{"search", "x", "--limit=1", "--bogus", "--help"}, "unknown option --bogus", true},
      {{"sessions", "--project", "..", "--bogus"}, kProjectMessage, false},
  };
  // The row's words, printed by the trace, name a failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    try {
      parse(c.args);
      // Reaching this line means parse accepted words that should have failed.
      ADD_FAILURE() << "no error";
    } catch (const CliError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.show_usage, c.usage);
    }
  }
}

struct ToolCase {
  Args args;
  std::string tool;
  Json arguments;
  std::optional<std::string> db;
};

// Values stay strings for the tools to judge: "-5" and "" reach the arguments untouched. "--limit
// --" takes "--" as the value, so it does not end the options, and x is the query.
TEST(Parse, ToolCommandsBuildStringArguments) {
  const ToolCase cases[] = {
      {{"search", "--", "--dry-run"}, "lirn_search", {{"query", "--dry-run"}}, {}},
      {{"search", "rate limiter"}, "lirn_search", {{"query", "rate limiter"}}, {}},
      {{"search", "x", "--limit", "-5"}, "lirn_search", {{"query", "x"}, {"limit", "-5"}}, {}},
      {{"search", "--limit", "--", "x"}, "lirn_search", {{"query", "x"}, {"limit", "--"}}, {}},
      {{"sessions", "--limit", "5", "--limit=7"}, "lirn_list_sessions", {{"limit", "7"}}, {}},
      {{"sessions", "--agent", "codex", "--agent", "claude-code,pi"},
       "lirn_list_sessions",
       {{"agents", "codex,claude-code,pi"}},
       {}},
      {{"sessions", "--agent=", "--agent", "pi"}, "lirn_list_sessions", {{"agents", ",pi"}}, {}},
      {{"sessions", "--starred"}, "lirn_list_sessions", {{"starred", true}}, {}},
      {{"sessions", "--project", "/home/me/app"}, "lirn_list_sessions", {{"project", "/home/me/app"}}, {}},
      {{"sessions", "--project", "~/app"}, "lirn_list_sessions", {{"project", "~/app"}}, {}},
      {{"sessions", "--project=app"}, "lirn_list_sessions", {{"project", "app"}}, {}},
      {{"sessions", "--project="}, "lirn_list_sessions", {{"project", ""}}, {}},
      {{"sessions", "--project=a=b"}, "lirn_list_sessions", {{"project", "a=b"}}, {}},
      {{"show", "lirn://session/claude-code:1b2c#42", "--tools", "--from=3", "--thinking"},
       "lirn_get_session",
       {{"key", "lirn://session/claude-code:1b2c#42"},
        {"include_tools", true},
        {"include_thinking", true},
        {"from_seq", "3"}},
       {}},
      {{"show", "k", "--messages", "5", "--chars", "900", "--message-chars", "100"},
       "lirn_get_session",
       {{"key", "k"}, {"max_messages", "5"}, {"max_chars", "900"}, {"max_message_chars", "100"}},
       {}},
      {{"projects", "--since", "7d"}, "lirn_list_projects", {{"since", "7d"}}, {}},
      {{"--db", "a", "--db", "b", "sessions"}, "lirn_list_sessions", Json::object(), "b"},
      {{"search", "--db", "--limit", "x"}, "lirn_search", {{"query", "x"}}, "--limit"},
      {{"search", "--", "--db"}, "lirn_search", {{"query", "--db"}}, {}},
  };
  // Every row must parse to a tool call, and the db must match as well; absent means no --db was
  // given.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = parse(c.args);
    const auto* tool = std::get_if<command::Tool>(&line.command);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->name, c.tool);
    EXPECT_EQ(tool->arguments, c.arguments);
    EXPECT_EQ(line.db, c.db);
  }
}

TEST(Parse, HelpAndVersionEndTheWalkAtOnce) {
  // --help ends the walk before --bogus is read, so no error is raised.
  const CommandLine help = parse({"search", "foo", "--help", "--bogus"});
  EXPECT_TRUE(std::holds_alternative<command::Help>(help.command));
  EXPECT_TRUE(std::holds_alternative<command::Help>(parse({"-h"}).command));
  // The db is x: the walk stops at -V before it reaches --db y or bogus.
  const CommandLine version = parse({"--db=x", "-V", "--db", "y", "bogus"});
  EXPECT_TRUE(std::holds_alternative<command::Version>(version.command));
  EXPECT_EQ(version.db, "x");
  // After "--" they are plain words.
  EXPECT_THROW(parse({"--", "--help"}), CliError);
}

TEST(Parse, PlainCommands) {
  EXPECT_TRUE(std::holds_alternative<command::Setup>(parse({"setup"}).command));
  // A --db after a plain command still sets the path: it is taken before option() could refuse it.
  const CommandLine index = parse({"index", "--db", "/tmp/i.db"});
  EXPECT_TRUE(std::holds_alternative<command::Index>(index.command));
  EXPECT_EQ(index.db, "/tmp/i.db");
}

TEST(CommandTable, FlagOwnersFollowTableOrder) {
  // Table order, not alphabetical order: search, then sessions, then projects.
  EXPECT_EQ(flag_owners("--since"), (std::vector<std::string_view>{"search", "sessions", "projects"}));
  EXPECT_EQ(flag_owners("--tools"), (std::vector<std::string_view>{"show"}));
  // Matching is exact, so a change of case finds no owner.
  EXPECT_TRUE(flag_owners("--Since").empty());
}

TEST(CommandTable, CheckProjectRefusesOnlyRelativeDots) {
  // A refusal is a returned message; the listed dot forms are refused even with surrounding
  // spaces, while ".app" and "a/../b" pass.
  for (const char* bad : {".", "..", "./app", "../app", "  ./x  "}) EXPECT_TRUE(check_project(bad)) << bad;
  for (const char* ok : {"/home/me/app", "~/app", "app", "", ".app", "a/../b"}) {
    EXPECT_FALSE(check_project(ok)) << ok;
  }
}

}  // namespace
}  // namespace lirn::cli
