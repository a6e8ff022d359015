/*
 * Tests command-line parsing, address parsing and the start-up checks through small helpers. parse
 * builds the argument vector. usage_error renders a UsageError as its message, followed, when
 * asked, by a blank line and the usage text. check_failure runs the three checks in order and
 * returns the first refusal or an empty string, and with expects a run and returns its settings.
 */
#include "lirn/gateway/config.hpp"

#include <gtest/gtest.h>

#include "lirn/util/error.hpp"

namespace lirn::gateway {
namespace {

CommandLine parse(std::initializer_list<std::string> args) {
  const std::vector<std::string> v(args);
  return parse_command_line(v);
}

std::string usage_error(std::initializer_list<std::string> args) {
  const auto parsed = parse(args);
  const auto* e = std::get_if<UsageError>(&parsed);
  // Any result other than an error gives this marker, so a test expecting an error fails visibly.
  if (!e) return "(no error)";
  return e->usage == UsageError::Usage::Show ? e->message + "\n\n" + std::string(usage_text()) : e->message;
}

std::string check_failure(const GatewayConfig& config) {
  try {
    check_bind(config);
    check_origins(config);
    check_pairing_code(config);
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

GatewayConfig with(std::initializer_list<std::string> args) {
  auto parsed = parse(args);
  // EXPECT rather than ASSERT, as a helper returning a value cannot use ASSERT; std::get then
  // throws if the parse gave no run.
  EXPECT_TRUE(std::holds_alternative<RunGateway>(parsed));
  return std::get<RunGateway>(parsed).config;
}

TEST(ParseCommandLine, DefaultsAndLastValueWins) {
  auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<RunGateway>(parsed));
  const auto& run = std::get<RunGateway>(parsed);
  EXPECT_EQ(run.config.bind.to_string(), "127.0.0.1:9477");
  EXPECT_TRUE(run.config.allowed_origins.empty());
  EXPECT_FALSE(run.config.pairing_code);
  EXPECT_TRUE(run.config.print_pairing_code);
  EXPECT_FALSE(run.config.tls_terminated);
  EXPECT_FALSE(run.db);

  // The last --db, --pairing-code and --bind win, while the same origin given twice is kept twice.
  auto many = parse({"--db", "a", "--db", "b", "--allow-origin", "http://x", "--allow-origin", "http://x",
                     "--pairing-code", "first-code-123", "--pairing-code", "second-code-456", "--quiet-pairing-code",
                     "--tls-terminated", "--bind", "[::1]:9000"});
  ASSERT_TRUE(std::holds_alternative<RunGateway>(many));
  const auto& m = std::get<RunGateway>(many);
  EXPECT_EQ(m.db, "b");
  EXPECT_EQ(m.config.allowed_origins.size(), 2u);
  EXPECT_EQ(m.config.pairing_code, "second-code-456");
  EXPECT_FALSE(m.config.print_pairing_code);
  EXPECT_TRUE(m.config.tls_terminated);
  EXPECT_EQ(m.config.bind.to_string(), "[::1]:9000");
}

TEST(ParseCommandLine, FirstDecidingArgumentWins) {
  // Help and version win over a later unknown option, but an unknown option that comes first wins
  // over --version.
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version", "--bogus"})));
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--db", "x", "-h"})));
  EXPECT_EQ(usage_error({"--bogus", "--version"}), "unknown option --bogus\n\n" + std::string(usage_text()));
  EXPECT_EQ(usage_error({"serve"}), "unknown option serve\n\n" + std::string(usage_text()));
  EXPECT_EQ(usage_error({"--db=x"}), "unknown option --db=x\n\n" + std::string(usage_text()));
  EXPECT_EQ(usage_error({"--db"}), "--db needs a value");
  EXPECT_EQ(usage_error({"--quiet-pairing-code", "--pairing-code"}), "--pairing-code needs a value");
  // Each fails one parse step: a host name, no port, a port over 65535 or with a sign or space,
  // unbracketed IPv6, a bracketed form with no port or with a name, and an octet with a leading
  // zero.
  for (const std::string bad : {"localhost:9477", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:-1", "::1:9000",
                                "[::1]", "[localhost]:80", "127.0.0.01:80", "127.0.0.1: 80"}) {
    EXPECT_EQ(usage_error({"--bind", bad}), "--bind needs an IP address and port, for example 127.0.0.1:9477")
        << bad;
  }
}

TEST(SocketAddress, LoopbackTest) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:1", true},     {"127.255.0.9:1", true},       {"[::1]:9000", true},
      {"0.0.0.0:9477", false},   {"10.0.0.1:80", false},        {"[::]:80", false},
      {"[::ffff:127.0.0.1]:9000", false}};
  for (const auto& [text, loopback] : cases) {
    const auto addr = SocketAddress::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(addr->is_loopback(), loopback) << text;
  }
  // The text form is inet_ntop's compressed one, not the input.
  EXPECT_EQ(SocketAddress::parse("[0:0:0:0:0:0:0:1]:80")->to_string(), "[::1]:80");
}

TEST(StartupChecks, BindOriginsAndCode) {
  const std::string refusal =
      "refusing non-loopback bind without --tls-terminated; put Lirn Gateway behind a trusted HTTPS reverse proxy";
  EXPECT_EQ(check_failure(with({"--bind", "0.0.0.0:9477"})), refusal);
  // The mapped loopback address is refused like any other non-loopback bind.
  EXPECT_EQ(check_failure(with({"--bind", "[::ffff:127.0.0.1]:9000"})), refusal);
  // Once --tls-terminated allows the bind, origins must use https.
  EXPECT_EQ(check_failure(with({"--bind", "0.0.0.0:9477", "--tls-terminated", "--allow-origin", "http://a.example"})),
            "non-loopback Gateway origins must use https://");
  EXPECT_EQ(check_failure(with({"--bind", "0.0.0.0:9477", "--tls-terminated", "--allow-origin", "https://a.example"})),
            "");

  for (const std::string origin : {"http://127.0.0.1:5173", "https://a.example", "http://[::1]:8080"}) {
    EXPECT_EQ(check_failure(with({"--allow-origin", origin})), "") << origin;
  }
  // Each lacks part of an exact lowercase http(s) origin, or carries a path, user info, space,
  // query, fragment or backslash.
  for (const std::string origin : {"http://a.example/", "HTTP://a.example", "http://user@a.example", "http://",
                                   "http://:80", "ftp://a", "a.example", "http://a b", "http://a?x", "http://a#x",
                                   "http://a\\b"}) {
    EXPECT_EQ(check_failure(with({"--allow-origin", origin})),
              "invalid allowed origin \"" + (origin == "http://a\\b" ? std::string("http://a\\\\b") : origin) +
                  "\"; use an exact http(s) origin")
        << origin;
  }
  // The first invalid origin is named, in command-line order.
  EXPECT_EQ(check_failure(with({"--allow-origin", "https://ok", "--allow-origin", "x", "--allow-origin", "y"})),
            "invalid allowed origin \"x\"; use an exact http(s) origin");
}

TEST(StartupChecks, PairingCodeLength) {
  const std::string refusal = "--pairing-code must contain 12 to 128 characters";
  // Eleven letters inside spaces trim below 12, and 12 and 128 are the bounds. 129 bytes is one
  // over, while 127 bytes with 125 after trimming passes.
  const std::pair<std::string, bool> cases[] = {
      {"  " + std::string(11, 'a') + "  ", false},
      {std::string(12, 'a'), true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {" " + std::string(125, 'a') + " ", true},
      {std::string(4, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},  // 12 bytes, 8 characters
  };
  for (const auto& [code, ok] : cases) {
    EXPECT_EQ(check_failure(with({"--pairing-code", code})), ok ? "" : refusal) << code;
  }
  // A code from the environment names the variable instead of the flag in the refusal.
  GatewayConfig env;
  env.pairing_code = "short";
  env.pairing_code_source = CodeSource::Environment;
  EXPECT_EQ(check_failure(env), "LIRN_PAIRING_CODE must contain 12 to 128 characters");
}

}  // namespace
}  // namespace lirn::gateway
