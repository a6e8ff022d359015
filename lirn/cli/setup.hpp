#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/model/agent.hpp"

namespace lirn::cli {

// What `lirn-cli setup` reports on.
struct SetupInfo {
  std::string exe;                  // the running executable, or "lirn-cli" when unknown
  std::string index;                // the index path
  std::optional<std::string> mcp;   // the lirn-mcp program beside the executable, when it exists
  std::optional<std::string> note;  // why the index cannot be opened read-only
};

// One way to register the MCP program with one client.
struct SetupSnippet {
  std::string text;
  std::string client;
  std::string action;
  std::string copy_label;
  AgentId agent;
};

// The whole setup text; it ends with a line feed.
std::string setup_text(const SetupInfo& info);

// A command that links the executable into ~/.local/bin; none when it already sits in
// a "bin" folder or has no parent folder.
std::optional<std::string> path_hint(const std::string& exe);

// The Claude Code, Codex and Cursor registrations of the MCP program at `program`.
std::vector<SetupSnippet> setup_snippets(const std::string& program);

// The running executable's path; none when the system cannot tell.
std::optional<std::string> current_exe();

// `name` in the running executable's folder (not checked for existence); none when
// the executable's path is unknown or has no parent folder.
std::optional<std::string> sibling_named(const std::string& name);

}  // namespace lirn::cli
