#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lirn {

// One of the closed set of agent sources. The numeric values are the fixed order.
class AgentId {
 public:
  enum Value : uint8_t {
    ClaudeCode = 0,
    Codex,
    Grok,
    Dsh,
    Cursor,
    Opencode,
    Pi,
    Omp,
    Kiro,
    Kimi,
    Gemini,
    Copilot,
    Antigravity,
    Qoder,
    Hermes,
    Openclaw,
  };
  static constexpr size_t kCount = 16;

  constexpr AgentId(Value v = ClaudeCode) : v_(v) {}  // NOLINT: implicit by design
  constexpr Value value() const { return v_; }
  constexpr size_t index() const { return static_cast<size_t>(v_); }

  // The agent whose id equals `text` byte for byte; no aliases, no case folding.
  static std::optional<AgentId> from_str(std::string_view text);
  // Every agent in the fixed order.
  static const std::array<AgentId, kCount>& all();
  // The id stored in the index and printed in session keys ("claude-code", ...).
  std::string_view as_str() const;
  std::string_view display_name() const;

  friend constexpr bool operator==(AgentId a, AgentId b) { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(AgentId a, AgentId b) { return a.v_ <=> b.v_; }

 private:
  Value v_;
};

inline constexpr size_t kAgentCount = AgentId::kCount;

enum class Role : uint8_t { User = 0, Assistant, System };
std::string_view as_str(Role role);
std::optional<Role> role_from_str(std::string_view text);

enum class MessageKind : uint8_t { Text = 0, Meta, CompactSummary };
std::string_view as_str(MessageKind kind);

enum class SessionSort : uint8_t { Activity = 0, Created, Messages };

}  // namespace lirn
