/*
 * Issues and checks the in-memory secrets of pairing. random_secret draws bytes from getrandom and
 * encodes them as URL-safe base64, and pair_with_code trades the one-use code in a PairingState
 * for such a token. authorize and bearer_token then check a request's token against the live ones,
 * and every secret comparison goes through secrets_equal.
 */
#include "lirn/gateway/pairing.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lirn/util/base64.hpp"
#include "lirn/util/error.hpp"

namespace lirn::gateway {
std::string random_secret(size_t n) {
  std::vector<unsigned char> bytes(n);
  size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop resumes at filled
  // until all n bytes are set. It retries on EINTR and throws on any other error.
  while (filled < n) {
    const ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw Error(fmt::format("operating system random source is unavailable: {}", std::strerror(err)));
    }
    filled += static_cast<size_t>(got);
  }
  std::string out = base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), n),
                                    base64::Alphabet::UrlSafe, base64::Padding::None);
  // The raw bytes are overwritten once encoded. 12 bytes give 16 characters and 32 give 43.
  std::fill(bytes.begin(), bytes.end(), 0);
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

HttpResponse pair_with_code(PairingState& state, std::string_view presented, Clock::time_point now,
                            const SecretSource& make_secret) {
  // The checks run in this order, so an expired code is reported as expired even when pairing is
  // locked or the code is used. A wrong guess counts as a failure only while the code is live and
  // unused.
  if (now >= state.code_expires) {
    return HttpResponse::error(403, "pairing code expired; restart the gateway to issue a new code");
  }
  if (state.failures >= kMaxPairingFailures) {
    return HttpResponse::error(403, "pairing is locked after repeated failed attempts");
  }
  if (state.code.empty()) {
    return HttpResponse::error(403, "pairing code was already used; restart the gateway to issue a new code");
  }
  if (!secrets_equal(presented, state.code)) {
    ++state.failures;
    return HttpResponse::error(401, "pairing code rejected");
  }
  std::string token;
  // The code is cleared only after a token exists, so a failing random source leaves pairing open
  // for another try.
  try {
    token = make_secret(kTokenBytes);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "could not issue an access token");
  }
  state.code.clear();
  state.tokens[token] = now + kTokenLifetime;
  return HttpResponse::json(201, Json{{"accessToken", std::move(token)},
                                      {"expiresInSeconds", std::chrono::seconds(kTokenLifetime).count()}});
}

bool authorize(PairingState& state, std::string_view token, Clock::time_point now) {
  std::erase_if(state.tokens, [&](const auto& entry) { return entry.second <= now; });
  bool found = false;
  // Every live token is compared, without stopping at a match.
  for (const auto& [live, until] : state.tokens) {
    if (secrets_equal(live, token)) found = true;
  }
  return found;
}

std::optional<std::string_view> bearer_token(const std::string* authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization == nullptr || !authorization->starts_with(kScheme)) return std::nullopt;
  // The view points into *authorization and is valid only as long as that string. Everything after
  // "Bearer " is returned as it is.
  return std::string_view(*authorization).substr(kScheme.size());
}

}  // namespace lirn::gateway
