#pragma once

#include <string>

#include "lirn/gateway/config.hpp"

namespace lirn::gateway {

class GatewayService;

// At most this many connections are served at once; one more is closed unanswered.
inline constexpr int kMaxConnections = 128;

// Serves exactly one request on an accepted, connected socket and returns; the caller
// closes it. Problems with the request are answered with a status; throws lirn::Error
// only when the time-outs cannot be set, the answer cannot be written, or a lock the
// request needs is poisoned.
void handle_connection(int fd, GatewayService& service);

// Checks the settings, opens the index, prints the pairing code and the address, and
// accepts connections for ever. Returns only by throwing the start-up error.
[[noreturn]] void serve(const GatewayConfig& config, const std::string& db_path);

// The program: command line, help, version, start-up errors. Returns the exit status.
int gateway_main(int argc, char** argv);

}  // namespace lirn::gateway
