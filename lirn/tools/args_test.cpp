/*
 * Checks the argument readers against JSON written as text: lenient integer parsing and clamping,
 * strict booleans, since windows, agent resolution with its refusal messages, and session
 * references. Table-driven cases stream the failing input with <<. The refusal helper turns an
 * expected throw into its message so a test can compare the text.
 */
#include "lirn/tools/args.hpp"

#include <gtest/gtest.h>

#include "lirn/tools/tool_error.hpp"

namespace lirn::tools {
namespace {

// A fixed clock in epoch milliseconds makes window results exact; 30m is 1,800,000 ms before it.
constexpr int64_t kNow = 1'800'000'000'000;

// The InvalidParams message of a reader call, or "" when it did not fail.
template <class F>
std::string refusal(F&& f) {
  // A non-ToolError exception is not caught here. A ToolError of another kind fails the EXPECT but
  // still returns its message.
  try {
    f();
  } catch (const ToolError& e) {
    EXPECT_EQ(e.kind(), ToolError::Kind::InvalidParams);
    return e.message();
  }
  return "";
}

TEST(IntArg, ReadsLenientlyAndClamps) {
  const struct {
    const char* args;
    int64_t want;
  } cases[] = {
      {R"({"limit":5})", 5},
      {R"({"limit":"5"})", 5},
      {R"({"limit":" 5 "})", 5},
      {R"({"limit":"+5"})", 5},
      {R"({"limit":5.0})", 5},
      {R"({"limit":1e1})", 10},
      {R"({"limit":100000})", 30},
      {R"({"limit":"-3"})", 1},
      {R"({"limit":18446744073709551615})", 30},
      {R"({"limit":-1e300})", 1},
      {R"({"limit":null})", 10},
      {R"({})", 10},
      {R"([])", 10},
      {R"(null)", 10},
  };
  // Range 1..30 with default 10: 100000 clamps to 30 and "-3" to 1. The unsigned maximum
  // saturates, then clamps to 30. The [] and null documents have no keys, so they give 10.
  for (const auto& c : cases) EXPECT_EQ(int_arg(Json::parse(c.args), "limit", 10, 1, 30), c.want) << c.args;
  // An absent argument's default is not clamped.
  EXPECT_EQ(int_arg(Json::object(), "limit", 500, 1, 30), 500);
  // -2^63 arrives as a signed integer and survives a full-range clamp.
  EXPECT_EQ(int_arg(Json::parse(R"({"n":-9223372036854775808})"), "n", 0, INT64_MIN, INT64_MAX), INT64_MIN);
}

TEST(IntArg, RefusesWhatIsNotExactlyAnInteger) {
  // Each input is refused with the same message. This includes a string too large for int64, which
  // is not saturated like a JSON number, and a non-ASCII digit.
  for (const char* args : {R"({"limit":"5.5"})", R"({"limit":"five"})", R"({"limit":5.5})", R"({"limit":""})",
                           R"({"limit":true})", R"({"limit":"+"})", R"({"limit":"+-5"})", R"({"limit":[5]})",
                           R"({"limit":"99999999999999999999"})", R"({"limit":"٥"})"}) {
    EXPECT_EQ(refusal([&] { int_arg(Json::parse(args), "limit", 10, 1, 30); }), "`limit` must be an integer")
        << args;
  }
}

TEST(BoolArg, OnlyBooleansAndTheirExactStrings) {
  const struct {
    const char* args;
    bool want;
  } ok[] = {{R"({"x":true})", true}, {R"({"x":"true"})", true}, {R"({"x":"false"})", false},
            {R"({"x":null})", false}, {R"({})", false}};
  for (const auto& c : ok) EXPECT_EQ(bool_arg(Json::parse(c.args), "x"), c.want) << c.args;
  // Case changes, padding and numbers are all refused.
  for (const char* args : {R"({"x":"TRUE"})", R"({"x":"yes"})", R"({"x":1})", R"({"x":" true"})"}) {
    EXPECT_EQ(refusal([&] { bool_arg(Json::parse(args), "x"); }), "`x` must be a boolean") << args;
  }
}

TEST(SinceArg, ReadsWindowsAndQuotesWhatItCannotRead) {
  EXPECT_EQ(since_arg(Json::parse(R"({"since":"30m"})"), kNow), kNow - 1'800'000);
  EXPECT_EQ(since_arg(Json::parse(R"({"since":"  "})"), kNow), std::nullopt);
  EXPECT_EQ(since_arg(Json::parse(R"({})"), kNow), std::nullopt);
  EXPECT_EQ(refusal([] { since_arg(Json::parse(R"({"since":7})"), kNow); }), "`since` must be a string");
  // The quoted text keeps its spaces because parse_since received it untrimmed.
  EXPECT_EQ(refusal([] { since_arg(Json::parse(R"({"since":" soon "})"), kNow); }),
            "`since` not understood: ` soon ` (use 30m / 24h / 7d / 2w or an ISO date/time)");
}

TEST(AgentsArg, ResolvesIdsNamesAndAliasesOnceEach) {
  using V = std::vector<AgentId>;
  const struct {
    const char* args;
    V want;
  } cases[] = {
      {R"({"agents":"claude, Codex ,claude-code"})", {AgentId::ClaudeCode, AgentId::Codex}},
      {R"({"agents":["Claude Code","claude_code","CLAUDE-CODE"]})", {AgentId::ClaudeCode}},
      {R"({"agents":["Grok Build","grokbuild","Oh My Pi","gemini cli"]})",
       {AgentId::Grok, AgentId::Omp, AgentId::Gemini}},
      {R"({"agents":["deepseek","OpenCode-Next","opencode2"]})", {AgentId::Dsh, AgentId::Opencode}},
      {R"({"agents":""})", {}},
      {R"({"agents":",,,"})", {}},
      {R"({"agents":[]})", {}},
      {R"({"agents":null})", {}},
  };
  // Entries match by id, display name or alias in any case or punctuation. Duplicates collapse to
  // the first mention, and blank or empty lists name no agents.
  for (const auto& c : cases) EXPECT_EQ(agents_arg(Json::parse(c.args)), c.want) << c.args;
}

TEST(AgentsArg, Refusals) {
  // Expected in AgentId::all() order, as valid_ids joins them.
  const std::string ids =
      "claude-code, codex, grok, dsh, cursor, opencode, pi, omp, kiro, kimi, gemini, copilot, antigravity, qoder, "
      "hermes, openclaw";
  const struct {
    const char* args;
    std::string message;
  } cases[] = {
      {R"({"agents":["codex",3]})", "`agents` must be an array of agent ids"},
      {R"({"agents":7})", "`agents` must be an array of agent ids"},
      {R"({"agents":["codex, pi"]})", "unknown agent `codex, pi`; valid ids: " + ids},
      {R"({"agents":"codex,  vim  "})", "unknown agent `vim`; valid ids: " + ids},
  };
  // A comma inside an array element is not split, while string entries are trimmed before being
  // quoted back.
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { agents_arg(Json::parse(c.args)); }), c.message) << c.args;
}

TEST(ParseSessionRef, KeysAndReferences) {
  const struct {
    const char* text;
    const char* key;
    std::optional<int64_t> seq;
  } cases[] = {
      {"lirn://session/codex:019a#12", "codex:019a", 12},
      {"  codex:019a#-3 ", "codex:019a", -3},
      {"lirn://session/codex:019a", "codex:019a", std::nullopt},
      {"codex:019a#abc", "codex:019a#abc", std::nullopt},
      {"opencode:/db#x#7", "opencode:/db#x", 7},
      {"codex:019a#", "codex:019a#", std::nullopt},
  };
  // Without a parseable number after the last '#', the whole trimmed text, '#' included, stays the
  // key.
  for (const auto& c : cases) {
    const auto ref = parse_session_ref(c.text);
    EXPECT_EQ(ref.key, c.key) << c.text;
    EXPECT_EQ(ref.seq, c.seq) << c.text;
  }
}

}  // namespace
}  // namespace lirn::tools
