#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The gateway's command line and the checks its settings pass before start-up.
namespace lirn::gateway {

// An IP literal and a port, as bound by the listener.
class SocketAddress {
 public:
  // "127.0.0.1:9477" or "[::1]:9477"; host names are not accepted.
  static std::optional<SocketAddress> parse(std::string_view text);
  // IPv4 with first octet 127, or IPv6 ::1 (an IPv4-mapped address is not loopback).
  bool is_loopback() const;
  // The usual text form: 127.0.0.1:9477 or [::1]:9477.
  std::string to_string() const;
  // The address alone as a Host header writes it (127.0.0.1 or [::1]), and the port.
  std::string host_text() const;
  uint16_t port() const;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t addr_len() const { return len_; }

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// Where a given pairing code came from; it names the source in the refusal message.
enum class CodeSource { Flag, Environment };

struct GatewayConfig {
  std::vector<std::string> allowed_origins;  // command-line order
  std::optional<std::string> pairing_code;
  CodeSource pairing_code_source = CodeSource::Flag;
  SocketAddress bind = *SocketAddress::parse("127.0.0.1:9477");
  bool tls_terminated = false;
  bool print_pairing_code = true;
};

// The environment variable read for the pairing code when --pairing-code is absent.
inline constexpr const char* kPairingCodeEnv = "LIRN_PAIRING_CODE";

struct ShowHelp {};
struct ShowVersion {};
struct RunGateway {
  GatewayConfig config;
  std::optional<std::string> db;
};
// A command-line error: its one-line message, followed by the usage text when asked.
struct UsageError {
  enum class Usage { Hide, Show };
  std::string message;
  Usage usage = Usage::Hide;
};
using CommandLine = std::variant<ShowHelp, ShowVersion, RunGateway, UsageError>;

// Arguments after the program name, left to right; the first failing one ends the parse.
CommandLine parse_command_line(std::span<const std::string> args);

// The usage text, without a final newline.
std::string_view usage_text();

// The start-up checks of the settings, in order; throws lirn::Error with the message.
void check_bind(const GatewayConfig& config);
void check_origins(const GatewayConfig& config);
void check_pairing_code(const GatewayConfig& config);

// Whether an allowed origin is an exact http(s) origin (scheme, host, optional port).
bool is_valid_origin(std::string_view origin);

}  // namespace lirn::gateway
