/*
 * Pins the help output. usage() and help() must match the literal texts here exactly; annotations
 * must follow edits made to a copy of the tool descriptors; and row() must pad by characters with
 * a floor of two spaces. Any change to the command table, the descriptors' defaults or bounds, or
 * the agent list changes help() and fails the exact match until these literals are updated.
 */
#include "lirn/cli/help.hpp"

#include <gtest/gtest.h>

#include "lirn/tools/descriptors.hpp"

namespace lirn::cli {
namespace {

constexpr std::string_view kGoldenUsage = R"golden(lirn-cli — query your Lirn session index from the terminal

USAGE:
  lirn-cli search QUERY [OPTIONS]
  lirn-cli sessions [OPTIONS]
  lirn-cli show KEY [OPTIONS]
  lirn-cli projects [OPTIONS]
  lirn-cli setup
  lirn-cli --help | --version

Run `lirn-cli --help` for every option.)golden";

// The ranges in the option blocks, such as "(default 10, 1–30)", come from the tool descriptors,
// so changing a bound there means changing this text.
constexpr std::string_view kGoldenHelp = R"golden(lirn-cli — query your Lirn session index from the terminal

Lirn indexes every coding-agent session on this machine (Claude Code, Codex,
Cursor, Gemini CLI and more). This reads that index; it never writes to it.

USAGE:
  lirn-cli <command> [ARGS] [OPTIONS]

COMMANDS:
  lirn-cli search QUERY             search transcripts across every indexed session
  lirn-cli sessions                 list the most recently updated sessions
  lirn-cli show KEY                 print one transcript as compact Markdown
  lirn-cli projects                 list projects that have session history
  lirn-cli setup                    print this binary's path and how to point an agent at it
  lirn-cli index                    build the index once, when Lirn has never run here

GLOBAL OPTIONS:
  --db PATH           index database (default: $XDG_DATA_HOME/lirn/lirn.db, or
                      ~/.local/share/lirn/lirn.db when XDG_DATA_HOME is unset or relative)
  --help, -h          print this help
  --version, -V       print the version
  --                  treat everything after it as arguments, not options

search OPTIONS:
  --project PATH      one project: an absolute path (use "$PWD") or a project name
  --agent ID          only this agent; repeat the flag or comma-separate
  --since WHEN        only what was updated at or after WHEN
  --limit N           maximum rows to return (default 10, 1–30)

sessions OPTIONS:
  --project PATH      one project: an absolute path (use "$PWD") or a project name
  --agent ID          only this agent; repeat the flag or comma-separate
  --since WHEN        only what was updated at or after WHEN
  --limit N           maximum rows to return (default 20, 1–100)
  --starred           only sessions starred in Lirn

show OPTIONS:
  --from SEQ          start at this message seq (a lirn://…#N reference sets it too)
  --messages N        messages per page (default 60, 1–200)
  --chars N           character budget for the page (default 20000, 200–100000)
  --message-chars N   truncate each message to this many characters (default 4000, 100–50000)
  --tools             include tool inputs and outputs
  --thinking          include the assistant's thinking where the agent recorded it

projects OPTIONS:
  --since WHEN        only what was updated at or after WHEN
  --limit N           maximum rows to return (default 50, 1–200)

WHEN:
  Relative: 30m, 24h, 7d, 2w. Absolute: 2026-09-01, "2026-09-01 09:30",
  2026-09-01T09:30:00Z. Date-times without a zone are read in local time.
  Values outside a flag's range are clamped, not rejected.

AGENT IDS:
  claude-code, codex, grok, dsh, cursor, opencode, pi, omp, kiro, kimi,
  gemini, copilot, antigravity, qoder, hermes, openclaw
  Display names ("Claude Code") and a few aliases work too.

KEYS AND REFERENCES:
  A session key is <agent>:<id>, or <agent>:<host>:<id> for a session mirrored
  from a remote host. `sessions` and `search` print the key of every session
  they list; `search` also prints a reference under each snippet:

      ref: lirn://session/claude-code:1b2c…#42

  Pass a reference to `show` and the page starts at that message.

EXAMPLES:
  lirn-cli sessions --project "$PWD" --limit 5
  lirn-cli search "useEffect(" --project "$PWD" --since 7d
  lirn-cli search "rate limiter" --agent codex --agent claude-code
  lirn-cli show 'lirn://session/claude-code:1b2c…#42' --tools
  lirn-cli search -- --dry-run          # a query that starts with a dash

EXIT CODES:
  0  it ran — including "no matches" and "no such project"
  1  a session could not be read (unknown key, or a transcript that would not parse)
  2  the command line was wrong, or the index is missing / unreadable / too old

Everything is read-only. Full reference: docs/cli.md)golden";

TEST(Help, UsageTextIsExact) {
  EXPECT_EQ(usage(), kGoldenUsage);
  // size() counts bytes, so each em dash counts as more than one.
  EXPECT_EQ(usage().size(), 280u);
}

TEST(Help, GeneratedTextMatchesTheGolden) { EXPECT_EQ(help(), kGoldenHelp); }

TEST(Help, FlagAnnotationsFollowTheDescriptors) {
  auto descriptors = tools::definitions();
  for (Json& d : descriptors) {
    Json& props = d["inputSchema"]["properties"];
    // Edits a copy: lirn_search gets a new maximum, lirn_get_session a new default plus a maximum
    // on from_seq, and lirn_list_projects loses limit altogether.
    if (d["name"] == "lirn_search") props["limit"]["maximum"] = 45;
    if (d["name"] == "lirn_get_session") {
      props["max_messages"]["default"] = 75;
      props["from_seq"]["maximum"] = 9;  // both bounds now: the range appears
    }
    if (d["name"] == "lirn_list_projects") props.erase("limit");
  }
  const std::string text = help_from(descriptors);
  // The new bound 45 replaces 30 while the untouched default 10 remains, so each part is read
  // separately from the edited schema.
  EXPECT_NE(text.find("  --limit N           maximum rows to return (default 10, 1–45)\n"), std::string::npos);
  EXPECT_NE(text.find("  --messages N        messages per page (default 75, 1–200)\n"), std::string::npos);
  // from_seq has no default, so only the range appears, appended after the flag's own help text.
  EXPECT_NE(text.find("  --from SEQ          start at this message seq (a lirn://…#N reference sets it too) (0–9)\n"),
            std::string::npos);
  // With limit erased, projects still prints its --limit row, because rows come from the command
  // table, but the row is unannotated.
  EXPECT_NE(text.find("projects OPTIONS:\n  --since WHEN        only what was updated at or after WHEN\n"
                      "  --limit N           maximum rows to return\n"),
            std::string::npos);
  // Without descriptors nothing is annotated, and nothing else changes.
  const std::string bare = help_from(Json::array());
  // With an empty descriptor array, annotation finds no tool, so every row falls back to its plain
  // help text.
  EXPECT_NE(bare.find("  --chars N           character budget for the page\n"), std::string::npos);
}

TEST(Help, RowPadsByCharactersWithAtLeastTwoSpaces) {
  struct Case {
    std::string label;
    size_t width;
    std::string expected;
  };
  // At width 22, labels of 20, 21, 22 and 30 characters would need 2, 1, 0 and no spaces, and all
  // are raised to 2.
  const Case cases[] = {
      {"  --limit N", 22, "  --limit N           d\n"},
      {"  --message-chars N", 22, "  --message-chars N   d\n"},      // 19 characters: three spaces
      {std::string(20, 'x'), 22, std::string(20, 'x') + "  d\n"},  // two short of the column
      {std::string(21, 'x'), 22, std::string(21, 'x') + "  d\n"},
      {std::string(22, 'x'), 22, std::string(22, 'x') + "  d\n"},
      {std::string(30, 'x'), 22, std::string(30, 'x') + "  d\n"},
      {"  é…", 8, "  é…    d\n"},  // multi-byte characters count once
  };
  // "  é…" is 4 characters but 7 bytes: padding to 8 adds 4 spaces, where counting bytes would
  // give 1, raised to 2.
  for (const auto& c : cases) EXPECT_EQ(row(c.label, "d", c.width), c.expected) << c.label;
}

}  // namespace
}  // namespace lirn::cli
