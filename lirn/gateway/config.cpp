/*
 * Turns the gateway's arguments into help, version, a usage error or a run with its settings, and
 * checks those settings before start-up. SocketAddress keeps an IPv4 or IPv6 literal and its port
 * in a sockaddr_storage with its length, ready for bind, and gives back its text forms.
 * parse_command_line starts from GatewayConfig's defaults and overwrites them option by option.
 * check_bind, check_origins and check_pairing_code then each throw an Error on the first setting
 * they refuse.
 */
#include "lirn/gateway/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"

namespace lirn::gateway {
namespace {

constexpr std::string_view kUsage =
    "lirn-gateway [--db PATH] [--bind ADDRESS] [--allow-origin ORIGIN]... [--pairing-code CODE] "
    "[--quiet-pairing-code] [--tls-terminated]\n"
    "\n"
    "Starts a loopback Lirn Sync Gateway. It proxies the existing read-only MCP\n"
    "server and may synchronize enabled remote hosts before refreshing the index.\n"
    "\n"
    "Options:\n"
    "--db PATH               Lirn index database (default: Lirn's normal index)\n"
    "--bind ADDRESS          Default: 127.0.0.1:9477\n"
    "--allow-origin ORIGIN   Exact browser origin allowed to call the gateway; repeatable\n"
    "--pairing-code CODE     One-use pairing code; generated securely when omitted\n"
    "--quiet-pairing-code    Do not write the pairing code to stderr (for internal callers)\n"
    "--tls-terminated        Required when binding outside loopback; TLS stays at your proxy\n"
    "--help, -h              Print this help\n"
    "--version               Print the Lirn Gateway version\n"
    "\n"
    "Environment:\n"
    "LIRN_PAIRING_CODE       Pairing code used when --pairing-code is absent; unlike the\n"
    "                        option it is not shown in the process list";

std::optional<uint16_t> parse_port(std::string_view s) {
  // Digits only, at most five, so n stays below 100000 and cannot overflow. Signs, spaces and an
  // empty port are refused, while leading zeros pass ("0080" is 80).
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  if (text.starts_with("[")) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 sa{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(*port);
    std::memcpy(&out.storage_, &sa, sizeof sa);
    out.len_ = sizeof sa;
    return out;
  }
  // The last colon separates the port; "::1:9000" leaves "::1" as host, which the IPv4 parse below
  // refuses, so unbracketed IPv6 fails.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  sockaddr_in sa{};
  // inet_pton accepts only numeric literals, so a host name such as localhost fails here.
  if (!port || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  std::memcpy(&out.storage_, &sa, sizeof sa);
  out.len_ = sizeof sa;
  return out;
}

bool SocketAddress::is_loopback() const {
  if (storage_.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage_);
    return (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage_);
  return IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr);
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage_);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sa->sin_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage_);
  ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
  // inet_ntop writes the compressed form, so [0:0:0:0:0:0:0:1]:80 comes back as [::1]:80.
  return fmt::format("[{}]:{}", buf, ntohs(sa->sin6_port));
}

std::string SocketAddress::host_text() const {
  const std::string text = to_string();
  // The port holds no colon, so cutting at the last colon keeps the brackets: "[::1]:9477" gives
  // "[::1]".
  return text.substr(0, text.rfind(':'));
}

uint16_t SocketAddress::port() const {
  if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

CommandLine parse_command_line(std::span<const std::string> args) {
  RunGateway run;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help and version return as soon as they are reached, and later arguments, even unknown ones,
    // are never looked at.
    if (arg == "-h" || arg == "--help") return ShowHelp{};
    if (arg == "--version") return ShowVersion{};
    if (arg == "--quiet-pairing-code") {
      run.config.print_pairing_code = false;
      continue;
    }
    if (arg == "--tls-terminated") {
      run.config.tls_terminated = true;
      continue;
    }
    if (arg == "--db" || arg == "--bind" || arg == "--allow-origin" || arg == "--pairing-code") {
      // A value option given as the last argument is an error without the usage text.
      if (i + 1 >= args.size()) return UsageError{fmt::format("{} needs a value", arg)};
      const std::string& value = args[++i];
      // Repeated --db, --bind and --pairing-code keep the last value, while --allow-origin appends
      // each one, duplicates included.
      if (arg == "--db") {
        run.db = value;
      } else if (arg == "--bind") {
        auto addr = SocketAddress::parse(value);
        if (!addr) return UsageError{"--bind needs an IP address and port, for example 127.0.0.1:9477"};
        run.config.bind = *addr;
      } else if (arg == "--allow-origin") {
        run.config.allowed_origins.push_back(value);
      } else {
        run.config.pairing_code = value;
        run.config.pairing_code_source = CodeSource::Flag;
      }
      continue;
    }
    // Anything else, including "--db=x" forms and bare words, is an unknown option and shows the
    // usage.
    return UsageError{fmt::format("unknown option {}", arg), UsageError::Usage::Show};
  }
  return run;
}

std::string_view usage_text() { return kUsage; }

void check_bind(const GatewayConfig& config) {
  if (!config.bind.is_loopback() && !config.tls_terminated) {
    throw Error(
        "refusing non-loopback bind without --tls-terminated; put Lirn Gateway behind a trusted HTTPS reverse "
        "proxy");
  }
}

bool is_valid_origin(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  const std::string_view rest = origin.substr(sep + 3);
  if (scheme != "http" && scheme != "https") return false;
  if (rest.empty() || rest.front() == ':') return false;
  return rest.find_first_of("\t\n\f\r #/?@\\") == std::string_view::npos;
}

void check_origins(const GatewayConfig& config) {
  const bool loopback = config.bind.is_loopback();
  for (const std::string& origin : config.allowed_origins) {
    // Origins are checked in command-line order, and the first invalid one is named.
    if (!is_valid_origin(origin)) {
      throw Error(fmt::format("invalid allowed origin {}; use an exact http(s) origin", text::debug_quote(origin)));
    }
    if (!loopback && origin.starts_with("http://")) throw Error("non-loopback Gateway origins must use https://");
  }
}

void check_pairing_code(const GatewayConfig& config) {
  if (!config.pairing_code) return;
  const std::string& code = *config.pairing_code;
  // The lower bound counts bytes after trimming and the upper bound bytes before. A space, 125
  // letters and a space make 127 bytes, 125 after trimming, and pass. Four letters plus four
  // two-byte characters make 12 bytes and pass.
  if (text::trim(code).size() < 12 || code.size() > 128) {
    throw Error(fmt::format("{} must contain 12 to 128 characters",
                            config.pairing_code_source == CodeSource::Flag ? "--pairing-code" : kPairingCodeEnv));
  }
}

}  // namespace lirn::gateway
