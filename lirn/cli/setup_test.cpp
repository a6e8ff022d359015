/*
 * Checks the setup text and its helpers against expected strings. One golden text holds every
 * section with all optional fields set, and other tests show which sections drop out, how invalid
 * UTF-8 and control characters in paths are rendered, when a PATH hint appears and how the MCP
 * path is quoted for the shell and for config files. The last test checks sibling_named against
 * the running test binary's own path.
 */
#include "lirn/cli/setup.hpp"

#include <gtest/gtest.h>

namespace lirn::cli {
namespace {

// Byte-for-byte expected output for the info below: the exe sits in "tools", so the PATH hint
// appears, and the MCP path needs no single quotes.
constexpr std::string_view kFullSetup = R"golden(lirn-cli binary: /home/me/tools/lirn-cli
Index database: /data/lirn/lirn.db

## Put it on your PATH — Run in a terminal

mkdir -p ~/.local/bin && ln -sf /home/me/tools/lirn-cli ~/.local/bin/lirn-cli

## Teach an agent to use it — Paste into the project's CLAUDE.md or AGENTS.md

Earlier sessions with every coding agent on this machine are searchable with
lirn-cli. Reach for it when the user asks about an earlier conversation, a past
decision, why something was done a certain way, where previous work stopped, or
whether an error has been seen before — git history does not hold that.

    lirn-cli sessions --project "$PWD" --limit 10
    lirn-cli search "<terms>" --project "$PWD"
    lirn-cli show <key>

`sessions` and `search` print a key for every session; `search` also prints a
`lirn://session/<key>#<seq>` reference that `show` accepts. Always pass
--project "$PWD" — without it every project on the machine is in scope.
Everything is read-only.

## Install it once for every project — Run in a terminal

npx skills add Brannoch/Lirn

That adds the same guidance as a skill, so you do not have to paste it per
project. Manual install: copy `skills/lirn/` from the repository into
`~/.claude/skills/lirn/`.

## Tool-calling clients: prefer MCP — Run in a terminal

claude mcp add --scope user lirn -- "/opt/lirn/lirn-mcp"

`lirn-mcp setup` prints the same for Codex and Cursor.

Full reference: docs/cli.md

Note: no Lirn index at /data/lirn/lirn.db — run `lirn-cli index` to build it
)golden";

TEST(Setup, FullTextHasEverySectionInOrder) {
  // Fields in SetupInfo order: exe, index, mcp, note.
  const SetupInfo info{"/home/me/tools/lirn-cli", "/data/lirn/lirn.db", "/opt/lirn/lirn-mcp",
                       "no Lirn index at /data/lirn/lirn.db — run `lirn-cli index` to build it"};
  EXPECT_EQ(setup_text(info), kFullSetup);
}

TEST(Setup, OptionalSectionsAreLeftOut) {
  // A bare exe name has no folder, so no PATH hint; with no mcp and no note those sections vanish
  // too, leaving guidance straight after the header.
  const std::string text = setup_text({"lirn-cli", "/i.db", std::nullopt, std::nullopt});
  EXPECT_TRUE(text.starts_with("lirn-cli binary: lirn-cli\nIndex database: /i.db\n\n## Teach an agent"));
  EXPECT_TRUE(text.ends_with("`~/.claude/skills/lirn/`.\n\nFull reference: docs/cli.md\n"));
  EXPECT_EQ(text.find("## Put it on your PATH"), std::string::npos);
  EXPECT_EQ(text.find("prefer MCP"), std::string::npos);
  EXPECT_EQ(text.find("Note:"), std::string::npos);
}

TEST(Setup, InvalidUtf8InPathsIsReplaced) {
  // The valid exe path passes unchanged, while the stray byte in the index path is replaced.
  const std::string text = setup_text({"/usr/bin/lirn-cli", "/d\xFF/i.db", std::nullopt, std::nullopt});
  EXPECT_TRUE(text.starts_with("lirn-cli binary: /usr/bin/lirn-cli\nIndex database: /d\xEF\xBF\xBD/i.db\n"));
}

// The header's paths and the note stay on their lines.
TEST(Setup, PathsAndTheNoteStayOnTheirLines) {
  // The exe value carries a line feed and a second header label; escaping must keep the output at
  // exactly two header lines.
  const std::string text = setup_text({"/b/lirn-cli\nIndex database: /forged", "/d\n\t/i.db", std::nullopt,
                                       "no Lirn index at /d\n\t/i.db — run `lirn-cli index` to build it"});
  // Line feed and tab come out as \x0a and \x09 escapes inside the line.
  EXPECT_TRUE(text.starts_with("lirn-cli binary: /b/lirn-cli\\x0aIndex database: /forged\nIndex database: "
                               "/d\\x0a\\x09/i.db\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\nNote: no Lirn index at /d\\x0a\\x09/i.db — run `lirn-cli index` to build it\n")) << text;
}

TEST(Setup, PathHint) {
  struct Case {
    std::string exe;
    std::optional<std::string> hint;
  };
  // Parent "bin" in either location gives none; "binaries" is not "bin"; a space in the path makes
  // the link command single-quote it.
  const Case cases[] = {
      {"/home/me/.local/bin/lirn-cli", std::nullopt},
      {"/usr/bin/lirn-cli", std::nullopt},
      {"lirn-cli", std::nullopt},
      {"/home/me/tools/lirn-cli", "mkdir -p ~/.local/bin && ln -sf /home/me/tools/lirn-cli ~/.local/bin/lirn-cli"},
      {"/opt/My Tools/lirn-cli", "mkdir -p ~/.local/bin && ln -sf '/opt/My Tools/lirn-cli' ~/.local/bin/lirn-cli"},
      {"/opt/binaries/lirn-cli", "mkdir -p ~/.local/bin && ln -sf /opt/binaries/lirn-cli ~/.local/bin/lirn-cli"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_hint(c.exe), c.hint) << c.exe;
}

TEST(Setup, SnippetsQuoteThePathForTheirFormat) {
  const auto plain = setup_snippets("/opt/lirn/lirn-mcp");
  // Three snippets, in the order shell command, TOML config, JSON config.
  ASSERT_EQ(plain.size(), 3u);
  // A plain path goes to the shell as its JSON string, which the shell reads as a double-quoted
  // word.
  EXPECT_EQ(plain[0].text, "claude mcp add --scope user lirn -- \"/opt/lirn/lirn-mcp\"");
  EXPECT_EQ(plain[0].agent, AgentId::ClaudeCode);
  EXPECT_EQ(plain[1].text, "[mcp_servers.lirn]\ncommand = \"/opt/lirn/lirn-mcp\"");
  EXPECT_EQ(plain[1].action, "Add to ~/.codex/config.toml");
  EXPECT_EQ(plain[2].text, "{\n  \"mcpServers\": {\n    \"lirn\": { \"command\": \"/opt/lirn/lirn-mcp\" }\n  }\n}");
  EXPECT_EQ(plain[2].copy_label, "Copy config");

  // Inside double quotes a shell would expand these; the command line single-quotes
  // the path instead, while the config files keep their JSON string.
  struct Case {
    std::string path;
    std::string shell;
    std::string json;
  };
  // "$", "`", "!", a double quote and a backslash each force single quotes; a space alone does
  // not. A single quote inside is written as '\'' to close, escape and reopen.
  const Case cases[] = {
      {"/opt/$HOME/lirn-mcp", "'/opt/$HOME/lirn-mcp'", "\"/opt/$HOME/lirn-mcp\""},
      {"/opt/`id`/lirn-mcp", "'/opt/`id`/lirn-mcp'", "\"/opt/`id`/lirn-mcp\""},
      {"/opt/a!b/lirn-mcp", "'/opt/a!b/lirn-mcp'", "\"/opt/a!b/lirn-mcp\""},
      {"/opt/a\"b/it's", "'/opt/a\"b/it'\\''s'", "\"/opt/a\\\"b/it's\""},
      {"/opt/a\\b/lirn-mcp", "'/opt/a\\b/lirn-mcp'", "\"/opt/a\\\\b/lirn-mcp\""},
      {"/opt/My Tools/lirn-mcp", "\"/opt/My Tools/lirn-mcp\"", "\"/opt/My Tools/lirn-mcp\""},
  };
  for (const auto& c : cases) {
    const auto s = setup_snippets(c.path);
    EXPECT_EQ(s[0].text, "claude mcp add --scope user lirn -- " + c.shell) << c.path;
    EXPECT_EQ(s[1].text, "[mcp_servers.lirn]\ncommand = " + c.json) << c.path;
  }
}

TEST(Setup, SiblingSitsBesideTheRunningExecutable) {
  const auto exe = current_exe();
  ASSERT_TRUE(exe);
  const auto sibling = sibling_named("lirn-mcp");
  ASSERT_TRUE(sibling);
  // Both paths come from /proc/self/exe, so the sibling is the exe's folder plus the name.
  EXPECT_EQ(*sibling, exe->substr(0, exe->rfind('/')) + "/lirn-mcp");
}

}  // namespace
}  // namespace lirn::cli
