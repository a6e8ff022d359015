/*
 * Builds the usage and help texts. Fixed sections are constant strings, while the command list and
 * each command's option block are generated from the command table, with every line aligned by
 * row(). Flag defaults and ranges are read from the descriptors passed to help_from, which help()
 * fills from the tools' own definitions. The agent-id list is wrapped to a fixed width.
 */
#include "lirn/cli/help.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lirn/cli/command_table.hpp"
#include "lirn/model/agent.hpp"
#include "lirn/tools/descriptors.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::cli {
namespace {

constexpr std::string_view kUsage =
    "lirn-cli — query your Lirn session index from the terminal\n"
    "\n"
    "USAGE:\n"
    "  lirn-cli search QUERY [OPTIONS]\n"
    "  lirn-cli sessions [OPTIONS]\n"
    "  lirn-cli show KEY [OPTIONS]\n"
    "  lirn-cli projects [OPTIONS]\n"
    "  lirn-cli setup\n"
    "  lirn-cli --help | --version\n"
    "\n"
    "Run `lirn-cli --help` for every option.";

constexpr std::string_view kHeader =
    "lirn-cli — query your Lirn session index from the terminal\n"
    "\n"
    "Lirn indexes every coding-agent session on this machine (Claude Code, Codex,\n"
    "Cursor, Gemini CLI and more). This reads that index; it never writes to it.\n"
    "\n"
    "USAGE:\n"
    "  lirn-cli <command> [ARGS] [OPTIONS]\n"
    "\n"
    "COMMANDS:\n";

constexpr std::string_view kGlobalOptions =
    "\n"
    "GLOBAL OPTIONS:\n"
    "  --db PATH           index database (default: $XDG_DATA_HOME/lirn/lirn.db, or\n"
    "                      ~/.local/share/lirn/lirn.db when XDG_DATA_HOME is unset or relative)\n"
    "  --help, -h          print this help\n"
    "  --version, -V       print the version\n"
    "  --                  treat everything after it as arguments, not options\n";

constexpr std::string_view kWhen =
    "\n"
    "WHEN:\n"
    "  Relative: 30m, 24h, 7d, 2w. Absolute: 2026-09-01, \"2026-09-01 09:30\",\n"
    "  2026-09-01T09:30:00Z. Date-times without a zone are read in local time.\n"
    "  Values outside a flag's range are clamped, not rejected.\n";

constexpr std::string_view kClosing =
    "\n"
    "KEYS AND REFERENCES:\n"
    "  A session key is <agent>:<id>, or <agent>:<host>:<id> for a session mirrored\n"
    "  from a remote host. `sessions` and `search` print the key of every session\n"
    "  they list; `search` also prints a reference under each snippet:\n"
    "\n"
    "      ref: lirn://session/claude-code:1b2c…#42\n"
    "\n"
    "  Pass a reference to `show` and the page starts at that message.\n"
    "\n"
    "EXAMPLES:\n"
    "  lirn-cli sessions --project \"$PWD\" --limit 5\n"
    "  lirn-cli search \"useEffect(\" --project \"$PWD\" --since 7d\n"
    "  lirn-cli search \"rate limiter\" --agent codex --agent claude-code\n"
    "  lirn-cli show 'lirn://session/claude-code:1b2c…#42' --tools\n"
    "  lirn-cli search -- --dry-run          # a query that starts with a dash\n"
    "\n"
    "EXIT CODES:\n"
    "  0  it ran — including \"no matches\" and \"no such project\"\n"
    "  1  a session could not be read (unknown key, or a transcript that would not parse)\n"
    "  2  the command line was wrong, or the index is missing / unreadable / too old\n"
    "\n"
    "Everything is read-only. Full reference: docs/cli.md";

// Description columns: 36 characters for command rows and 22 for flag rows; 76 is the agent-id
// wrap width, including the two-space indent.
constexpr size_t kCommandWidth = 36;
constexpr size_t kFlagWidth = 22;
constexpr size_t kAgentLineWidth = 76;

// " (default D, MIN–MAX)" from the property schema of `key` in the descriptor of
// `tool`; empty when neither a numeric default nor both bounds are there.
std::string annotation(const Json& descriptors, std::string_view tool, std::string_view key) {
  // Takes the first descriptor whose name equals the tool, skipping non-objects and nameless
  // entries; once found, a missing or non-object property schema ends the search with an empty
  // string.
  for (const Json& d : descriptors) {
    if (!d.is_object() || !d.contains("name") || d["name"] != Json(std::string(tool))) continue;
    const Json::json_pointer pointer("/inputSchema/properties/" + std::string(key));
    if (!d.contains(pointer) || !d.at(pointer).is_object()) return "";
    const Json& property = d.at(pointer);
    std::vector<std::string> parts;
    // A default shows only when it is numeric, but bounds show whenever both exist, dumped as
    // JSON; default 10 with minimum 1 and maximum 30 gives " (default 10, 1–30)".
    if (property.contains("default") && property["default"].is_number()) {
      parts.push_back("default " + property["default"].dump());
    }
    if (property.contains("minimum") && property.contains("maximum")) {
      parts.push_back(property["minimum"].dump() + "–" + property["maximum"].dump());
    }
    if (parts.empty()) return "";
    return fmt::format(" ({})", fmt::join(parts, ", "));
  }
  return "";
}

// The agent ids, comma-separated, wrapped into lines of two leading spaces and at
// most 76 characters; no line feed after the last line.
std::string agent_ids() {
  const auto& all = AgentId::all();
  std::string out;
  std::string line = "  ";
  for (size_t i = 0; i < all.size(); ++i) {
    std::string item(all[i].as_str());
    if (i + 1 < all.size()) item += ",";
    // A line holding only the indent takes its item whatever the width, so an overlong id still
    // gets a line and no empty line is emitted.
    if (line.size() == 2) {
      line += item;
    } else if (utf8::count_chars(line) + 1 + utf8::count_chars(item) <= kAgentLineWidth) {
      line += " " + item;
    } else {
      out += line + "\n";
      line = "  " + item;
    }
  }
  // The last line gets no line feed; help_from adds one after it.
  return out + line;
}

}  // namespace

std::string_view usage() { return kUsage; }

std::string row(std::string_view label, std::string_view description, size_t width) {
  const size_t chars = utf8::count_chars(label);
  // A label at or past the column gives n = 0, and any n below 3 becomes 2: at width 22, a
  // 19-character label gets 3 spaces, while a 20-character one gets 2, as does a 21-character one,
  // which overshoots to column 23.
  const size_t n = width > chars ? width - chars : 0;
  std::string out(label);
  out.append(n >= 3 ? n : 2, ' ');
  out += description;
  out += '\n';
  return out;
}

std::string help() { return help_from(tools::definitions()); }

std::string help_from(const Json& descriptors) {
  std::string out(kHeader);
  for (const CommandSpec& c : COMMANDS) {
    // A positional's placeholder follows the name, as in "  lirn-cli show KEY".
    const std::string placeholder = c.positional ? " " + std::string(c.positional->placeholder) : "";
    out += row(fmt::format("  lirn-cli {}{}", c.name, placeholder), c.summary, kCommandWidth);
  }
  for (const PlainCommand& p : PLAIN_COMMANDS) {
    out += row(fmt::format("  lirn-cli {}", p.name), p.summary, kCommandWidth);
  }
  out += kGlobalOptions;
  for (const CommandSpec& c : COMMANDS) {
    out += fmt::format("\n{} OPTIONS:\n", c.name);
    for (const FlagSpec& f : c.flags) {
      const std::string label =
          f.placeholder.empty() ? fmt::format("  {}", f.flag) : fmt::format("  {} {}", f.flag, f.placeholder);
      // The annotation is looked up by the command's tool and the flag's key, so the shared
      // --limit shows a different range under each command.
      out += row(label, std::string(f.help) + annotation(descriptors, c.tool, f.key), kFlagWidth);
    }
  }
  out += kWhen;
  out += fmt::format("\nAGENT IDS:\n{}\n  Display names (\"Claude Code\") and a few aliases work too.\n", agent_ids());
  out += kClosing;
  return out;
}

}  // namespace lirn::cli
