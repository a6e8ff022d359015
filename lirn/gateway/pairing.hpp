#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lirn/gateway/http.hpp"

// The one-use pairing code and the bearer tokens it is exchanged for. Everything lives
// in memory only. The functions take the time as an argument so that a test can move
// the clock; the service passes the monotonic clock's now.
namespace lirn::gateway {

using Clock = std::chrono::steady_clock;

inline constexpr auto kCodeLifetime = std::chrono::seconds(300);
inline constexpr auto kTokenLifetime = std::chrono::seconds(43200);
inline constexpr uint8_t kMaxPairingFailures = 5;
inline constexpr size_t kCodeBytes = 12;
inline constexpr size_t kTokenBytes = 32;

// Guarded by the service's pairing lock; never written anywhere.
struct PairingState {
  std::string code;  // empty once used
  Clock::time_point code_expires;
  std::unordered_map<std::string, Clock::time_point> tokens;  // token -> valid until
  uint8_t failures = 0;                                        // never reset
};

// `n` bytes of the operating system's random source in URL-safe base64 without fill.
// Throws lirn::Error "operating system random source is unavailable: …".
std::string random_secret(size_t n);

// Makes a fresh token secret; throws when the random source fails.
using SecretSource = std::function<std::string(size_t bytes)>;

// True when both hold the same bytes. Inputs of equal length are compared in time that
// does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// The outcome of POST /v1/pair with a presented code (state changed as it says).
HttpResponse pair_with_code(PairingState& state, std::string_view presented, Clock::time_point now,
                            const SecretSource& make_secret);

// Drops expired tokens, then tells whether `token` is a live one.
bool authorize(PairingState& state, std::string_view token, Clock::time_point now);

// The token of an Authorization header value "Bearer <token>"; none otherwise.
std::optional<std::string_view> bearer_token(const std::string* authorization);

}  // namespace lirn::gateway
