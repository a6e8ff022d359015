#pragma once

#include <exception>
#include <string>
#include <utility>

namespace lirn::tools {

// The three ways a tool call fails. The MCP server answers InvalidParams with
// JSON-RPC -32602, ToolFailed with an error-flagged tool result and Internal with
// -32603; the terminal client exits 2, 1 and 1.
class ToolError : public std::exception {
 public:
  enum class Kind { InvalidParams, ToolFailed, Internal };

  ToolError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static ToolError invalid_params(std::string message) { return {Kind::InvalidParams, std::move(message)}; }
  static ToolError tool_failed(std::string message) { return {Kind::ToolFailed, std::move(message)}; }
  static ToolError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  // An Internal error whose message is the full chain of `e` (outermost first, ": ").
  static ToolError internal_from(const std::exception& e);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace lirn::tools
