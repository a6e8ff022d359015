/*
 * Maps each AgentId to its stored id and display name through one table indexed by the enum's
 * value, and maps Role and MessageKind to and from their strings. The table's rows must follow the
 * enum's order, because as_str, display_name and from_str all index it directly.
 */
#include "lirn/model/agent.hpp"

namespace lirn {
namespace {

struct AgentNames {
  std::string_view id;
  std::string_view display;
};

// A row per agent in enum order. An initializer list longer than kAgentCount does not compile.
constexpr AgentNames kNames[kAgentCount] = {
    {"claude-code", "Claude Code"}, {"codex", "Codex"},
    {"grok", "Grok Build"},         {"dsh", "DeepSeek Harness"},
    {"cursor", "Cursor"},           {"opencode", "OpenCode"},
    {"pi", "Pi"},                   {"omp", "Oh My Pi"},
    {"kiro", "Kiro"},               {"kimi", "Kimi Code"},
    {"gemini", "Gemini CLI"},       {"copilot", "Copilot CLI"},
    {"antigravity", "Antigravity CLI"}, {"qoder", "Qoder CLI"},
    {"hermes", "Hermes Agent"},     {"openclaw", "OpenClaw"},
};

}  // namespace

const std::array<AgentId, kAgentCount>& AgentId::all() {
  // Built at compile time: entry i is the agent whose value is i.
  static constexpr std::array<AgentId, kAgentCount> kAll = [] {
    std::array<AgentId, kAgentCount> a{};
    for (size_t i = 0; i < kAgentCount; ++i) a[i] = AgentId(static_cast<AgentId::Value>(i));
    return a;
  }();
  return kAll;
}

std::string_view AgentId::as_str() const { return kNames[index()].id; }
std::string_view AgentId::display_name() const { return kNames[index()].display; }

// A linear scan over the ids. Unknown or differently cased text gives nullopt.
std::optional<AgentId> AgentId::from_str(std::string_view text) {
  for (size_t i = 0; i < kAgentCount; ++i) {
    if (kNames[i].id == text) return AgentId(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view as_str(Role role) {
  switch (role) {
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::System: return "system";
  }
  // Reached only for a value outside the enumerators, which is then written as "user". MessageKind
  // falls back to "text" the same way.
  return "user";
}

std::optional<Role> role_from_str(std::string_view text) {
  if (text == "user") return Role::User;
  if (text == "assistant") return Role::Assistant;
  if (text == "system") return Role::System;
  return std::nullopt;
}

std::string_view as_str(MessageKind kind) {
  switch (kind) {
    case MessageKind::Text: return "text";
    case MessageKind::Meta: return "meta";
    case MessageKind::CompactSummary: return "compact-summary";
  }
  return "text";
}

}  // namespace lirn
