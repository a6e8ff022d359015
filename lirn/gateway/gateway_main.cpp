#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lirn/gateway/log.hpp"
#include "lirn/gateway/server.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/version.hpp"

namespace lirn::gateway {
namespace {

// The environment keeps the code out of the process list. Once read, the value is
// overwritten in place, where /proc/PID/environ shows it to anyone who may read that
// file, and the variable is removed, so that child processes do not inherit it; also
// when --pairing-code wins over it.
void take_code_from_environment(GatewayConfig& config) {
  if (char* raw = std::getenv(kPairingCodeEnv)) {
    const size_t length = std::strlen(raw);
    if (!config.pairing_code && length > 0) {
      config.pairing_code = std::string(raw, length);
      config.pairing_code_source = CodeSource::Environment;
    }
    explicit_bzero(raw, length);
  }
  ::unsetenv(kPairingCodeEnv);
}

}  // namespace

int gateway_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine parsed = parse_command_line(args);

  if (std::holds_alternative<ShowHelp>(parsed)) {
    fmt::print("{}\n", usage_text());
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(parsed)) {
    fmt::print("lirn-gateway {}\n", kVersion);
    return 0;
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    std::string text = log_text(error->message);
    if (error->usage == UsageError::Usage::Show) text += fmt::format("\n{}\n", usage_text());
    log_write(text);
    return 2;
  }
  auto& run = std::get<RunGateway>(parsed);
  take_code_from_environment(run.config);
  try {
    serve(run.config, path_or_default(run.db));
  } catch (const Error& e) {
    log_line(e.full());
  } catch (const std::exception& e) {
    log_line(e.what());
  }
  return 2;
}

}  // namespace lirn::gateway
