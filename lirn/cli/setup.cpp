/*
 * Builds the text that `lirn-cli setup` prints and the snippets that register the MCP program with
 * agent clients. setup_text assembles fixed sections in order: the binary and index paths, an
 * optional PATH hint, the agent guidance, the skill install, an optional MCP registration taken
 * from setup_snippets, the reference line and an optional note. Each path is made valid UTF-8
 * first and header values are line-escaped so each stays on one line. current_exe reads
 * /proc/self/exe, and sibling_named builds a neighbouring path from it.
 */
#include "lirn/cli/setup.hpp"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "lirn/tools/shell.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::cli {
namespace {

constexpr std::string_view kGuidance =
    "Earlier sessions with every coding agent on this machine are searchable with\n"
    "lirn-cli. Reach for it when the user asks about an earlier conversation, a past\n"
    "decision, why something was done a certain way, where previous work stopped, or\n"
    "whether an error has been seen before — git history does not hold that.\n"
    "\n"
    "    lirn-cli sessions --project \"$PWD\" --limit 10\n"
    "    lirn-cli search \"<terms>\" --project \"$PWD\"\n"
    "    lirn-cli show <key>\n"
    "\n"
    "`sessions` and `search` print a key for every session; `search` also prints a\n"
    "`lirn://session/<key>#<seq>` reference that `show` accepts. Always pass\n"
    "--project \"$PWD\" — without it every project on the machine is in scope.\n"
    "Everything is read-only.";

constexpr std::string_view kSkillInstall = "npx skills add Brannoch/Lirn";

// A double-quoted word lets the shell expand "$" and "`" and, interactively, "!";
// a path holding any of these (or the JSON escapes "\" and '"') is single-quoted.
bool needs_shell_quoting(std::string_view text) {
  return text.find_first_of("$`\\\"!") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> path_hint(const std::string& exe) {
  const std::filesystem::path parent = std::filesystem::path(exe).parent_path();
  // A bare name has no folder to link from; a parent folder named exactly "bin" is taken as
  // already on PATH, while "/opt/binaries" still gets a hint.
  if (parent.empty() || parent.filename() == "bin") return std::nullopt;
  return fmt::format("mkdir -p ~/.local/bin && ln -sf {} ~/.local/bin/lirn-cli", sh_quote(utf8::to_valid(exe)));
}

std::vector<SetupSnippet> setup_snippets(const std::string& program) {
  const std::string path = utf8::to_valid(program);
  // One JSON string literal serves the TOML and JSON snippets, where double quotes with JSON
  // escapes parse correctly.
  const std::string q = dump_json(Json(path));
  // E.g. "/opt/$HOME/lirn-mcp" becomes '/opt/$HOME/lirn-mcp', while "/opt/My Tools/lirn-mcp" keeps
  // its double-quoted JSON form.
  const std::string shell_word = needs_shell_quoting(path) ? sh_quote(path) : q;
  return {
      {fmt::format("claude mcp add --scope user lirn -- {}", shell_word), "Claude Code", "Run in a terminal",
       "Copy command", AgentId::ClaudeCode},
      {fmt::format("[mcp_servers.lirn]\ncommand = {}", q), "Codex", "Add to ~/.codex/config.toml", "Copy config",
       AgentId::Codex},
      {fmt::format("{{\n  \"mcpServers\": {{\n    \"lirn\": {{ \"command\": {} }}\n  }}\n}}", q), "Cursor",
       "Merge into ~/.cursor/mcp.json", "Copy config", AgentId::Cursor},
  };
}

std::string setup_text(const SetupInfo& info) {
  std::string out =
      fmt::format("lirn-cli binary: {}\nIndex database: {}\n", text::escape_line(utf8::to_valid(info.exe)),
                  text::escape_line(utf8::to_valid(info.index)));
  if (auto hint = path_hint(info.exe)) {
    out += fmt::format("\n## Put it on your PATH — Run in a terminal\n\n{}\n", *hint);
  }
  out += fmt::format("\n## Teach an agent to use it — Paste into the project's CLAUDE.md or AGENTS.md\n\n{}\n",
                     kGuidance);
  out += fmt::format(
      "\n## Install it once for every project — Run in a terminal\n\n{}\n\nThat adds the same guidance as a "
      "skill, so you do not have to paste it per\nproject. Manual install: copy `skills/lirn/` from the "
      "repository into\n`~/.claude/skills/lirn/`.\n",
      kSkillInstall);
  // Only the AgentId::ClaudeCode snippet is printed here; the loop stops at the first match.
  if (info.mcp) {
    for (const SetupSnippet& s : setup_snippets(*info.mcp)) {
      if (s.agent != AgentId::ClaudeCode) continue;
      out += fmt::format(
          "\n## Tool-calling clients: prefer MCP — {}\n\n{}\n\n`lirn-mcp setup` prints the same for Codex and "
          "Cursor.\n",
          s.action, s.text);
      break;
    }
  }
  out += "\nFull reference: docs/cli.md\n";
  // The note is exception text and may hold line breaks, so it is escaped like the paths.
  if (info.note) out += fmt::format("\nNote: {}\n", text::escape_line(*info.note));
  return out;
}

std::optional<std::string> current_exe() {
  std::string buf(4096, '\0');
  // readlink does not null-terminate, so the string is cut to the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // A result filling the whole 4096-byte buffer may be truncated, so it is treated as unknown, as
  // is an error.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> sibling_named(const std::string& name) {
  const auto exe = current_exe();
  if (!exe) return std::nullopt;
  const std::filesystem::path parent = std::filesystem::path(*exe).parent_path();
  // An executable path with no folder part yields none rather than a name relative to the working
  // directory.
  if (parent.empty()) return std::nullopt;
  return (parent / name).string();
}

}  // namespace lirn::cli
