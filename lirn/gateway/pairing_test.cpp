/*
 * Tests pairing with a fixture holding a PairingState whose code is valid for kCodeLifetime from
 * start, and a fake SecretSource that counts its calls. Each test moves time by passing start plus
 * an offset. It then checks the response's status and body together with the state left behind:
 * whether the code was used or kept, the failure count and the tokens stored.
 */
#include "lirn/gateway/pairing.hpp"

#include <gtest/gtest.h>

#include "lirn/util/error.hpp"

namespace lirn::gateway {
namespace {

using std::chrono::seconds;

constexpr std::string_view kCode = "correct-horse-42";

struct PairingFixture : ::testing::Test {
  Clock::time_point start = Clock::now();
  PairingState state{std::string(kCode), start + kCodeLifetime, {}, 0};
  int secrets_made = 0;
  // Returns n 'T's followed by the call count, so a 32-byte token is 33 characters, and
  // secrets_made shows whether a token was attempted.
  SecretSource secrets = [this](size_t n) {
    ++secrets_made;
    return std::string(n, 'T') + std::to_string(secrets_made);
  };

  HttpResponse try_code(std::string_view code, Clock::duration after = seconds(1)) {
    return pair_with_code(state, code, start + after, secrets);
  }
};

TEST(RandomSecret, UrlSafeWithoutFill) {
  // URL-safe base64 without padding: 12 bytes give 16 characters, and 32 bytes give 43 (256 bits
  // at 6 per character, rounded up).
  for (const auto& [bytes, chars] : {std::pair<size_t, size_t>{12, 16}, {32, 43}}) {
    const std::string s = random_secret(bytes);
    EXPECT_EQ(s.size(), chars);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << s;
  }
  EXPECT_NE(random_secret(32), random_secret(32));
}

TEST(SecretsEqual, SameBytesOnly) {
  EXPECT_TRUE(secrets_equal("", ""));
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  EXPECT_FALSE(secrets_equal("abc", "abc "));
  // Built with an explicit length of 3, so the NUL bytes and what follows them are compared too.
  EXPECT_FALSE(secrets_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST_F(PairingFixture, RightCodeGivesOneTokenThenTheCodeIsUsed) {
  const auto first = try_code(kCode);
  EXPECT_EQ(first.status, 201);
  const Json body = Json::parse(first.body);
  EXPECT_EQ(body["expiresInSeconds"], 43200);
  EXPECT_EQ(body["accessToken"].get<std::string>().size(), 33u);  // the fake secret source's text
  EXPECT_TRUE(state.code.empty());
  EXPECT_EQ(state.tokens.size(), 1u);

  const auto again = try_code(kCode);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"pairing code was already used; restart the gateway to issue a new code"})");
  // A used code refuses even the right code, without counting a failure.
  EXPECT_EQ(state.failures, 0);
}

TEST_F(PairingFixture, CodeExpiresAfterFiveMinutesEvenWhenLocked) {
  // At exactly 300 s the code is expired, because expiry is now >= code_expires. Expiry is checked
  // before the lockout, and no secret is made.
  EXPECT_EQ(try_code(kCode, seconds(300)).body,
            R"({"error":"pairing code expired; restart the gateway to issue a new code"})");
  state.failures = 5;
  EXPECT_EQ(try_code("wrong", seconds(301)).status, 403);
  EXPECT_EQ(try_code("wrong", seconds(301)).body,
            R"({"error":"pairing code expired; restart the gateway to issue a new code"})");
  EXPECT_EQ(secrets_made, 0);
}

TEST_F(PairingFixture, FiveWrongCodesLockPairing) {
  const std::string with_space = std::string(kCode) + " ";
  // Near misses each count as one failure: a trailing space, one changed digit, the empty string.
  for (const std::string_view wrong : {std::string_view("nope"), std::string_view(with_space),
                                       std::string_view("correct-horse-43"), std::string_view(""),
                                       std::string_view("x")}) {
    const auto r = try_code(wrong);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"pairing code rejected"})");
  }
  EXPECT_EQ(state.failures, 5);
  // After five failures even the right code is refused, and the code stays unused.
  const auto locked = try_code(kCode, seconds(299));
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, R"({"error":"pairing is locked after repeated failed attempts"})");
  EXPECT_FALSE(state.code.empty());
}

TEST_F(PairingFixture, RandomSourceFailureKeepsTheCode) {
  const SecretSource failing = [](size_t) -> std::string { throw Error("no entropy"); };
  const auto r = pair_with_code(state, kCode, start, failing);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"could not issue an access token"})");
  EXPECT_EQ(state.code, kCode);
  EXPECT_EQ(state.failures, 0);
  EXPECT_EQ(try_code(kCode).status, 201);
}

TEST_F(PairingFixture, TokenLivesTwelveHours) {
  const Clock::time_point issued = start + seconds(10);
  ASSERT_EQ(try_code(kCode, seconds(10)).status, 201);
  const std::string token = state.tokens.begin()->first;
  // The token is valid 43199 s after issue. At 43200 s it has expired, because a token goes when
  // its time is <= now, and authorize drops it from the map.
  EXPECT_TRUE(authorize(state, token, issued + seconds(43199)));
  EXPECT_FALSE(authorize(state, token + "x", issued));
  EXPECT_FALSE(authorize(state, token.substr(1), issued));
  EXPECT_FALSE(authorize(state, "", issued));
  EXPECT_FALSE(authorize(state, token, issued + seconds(43200)));
  EXPECT_TRUE(state.tokens.empty());
}

TEST(BearerToken, SchemeIsExact) {
  const std::string ok = "Bearer abc";
  EXPECT_EQ(bearer_token(&ok), "abc");
  const std::string two_spaces = "Bearer  abc";
  // Only the exact prefix "Bearer " is removed, so a second space stays in the token; the scheme's
  // case must match.
  EXPECT_EQ(bearer_token(&two_spaces), " abc");
  for (const std::string bad : {"bearer abc", "Bearer", "Basic abc", "BEARER abc", "Bearerabc"}) {
    EXPECT_FALSE(bearer_token(&bad)) << bad;
  }
  EXPECT_FALSE(bearer_token(nullptr));
}

}  // namespace
}  // namespace lirn::gateway
