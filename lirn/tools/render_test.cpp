/*
 * Checks the rendering helpers against exact expected strings: spend's clipping and budget
 * draining, indent's line handling, fmt_time in two time zones, golden single-message blocks, the
 * 40-line tool cap, paging over a conversation mixed with Meta messages, and page budgets counted
 * in characters. call and repeat build tool calls and repeated text, and message comes from the
 * test fixture. FmtTime sets TZ itself through setenv, and MessageBlocks calls use_utc again
 * before checking timestamps.
 */
#include "lirn/tools/render.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "lirn/tools/test_fixture.hpp"

namespace lirn::tools {
namespace {

using testing::message;

// With the defaults a call has only a name and preview, so no input or output block is drawn even
// with include_tools.
ToolCallView call(std::string name, std::string preview, std::optional<std::string> input = std::nullopt,
                  std::optional<std::string> output = std::nullopt, bool error = false) {
  ToolCallView c;
  c.name = std::move(name);
  c.input_preview = std::move(preview);
  c.input = std::move(input);
  c.output = std::move(output);
  c.is_error = error;
  return c;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Spend, ClipsByCharactersAndDrainsTheBudget) {
  const struct {
    std::string text;
    int64_t budget;
    std::string out;
    int64_t left;
  } cases[] = {
      {"hello", 10, "hello", 5},
      {"hello", 5, "hello", 0},
      {"héllo wörld", 4, "héll… [truncated]", 0},
      {"🔧🔧🔧", 2, "🔧🔧… [truncated]", 0},
      {"", 0, "", 0},
      {"x", 0, "… [truncated]", 0},
      {"", 7, "", 7},
  };
  // "🔧🔧🔧" with budget 2 keeps two emoji, 8 bytes, showing that the cut is by characters. A zero
  // budget on non-empty text yields the bare marker, and an empty text leaves the budget
  // untouched.
  for (const auto& c : cases) {
    int64_t budget = c.budget;
    EXPECT_EQ(spend(c.text, budget), c.out) << c.text;
    EXPECT_EQ(budget, c.left) << c.text;
  }
}

TEST(Indent, PrefixesEveryLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a", "  a"},       {"a\nb", "  a\n  b"}, {"a\r\nb\r\n", "  a\n  b"},
      {"a\n\nb", "  a\n  \n  b"}, {"a\n", "  a"}, {"", ""},
  };
  // The third case shows "\r\n" read as "\n" and the trailing line end dropped; "a\n\nb" keeps its
  // blank line as two spaces.
  for (const auto& c : cases) EXPECT_EQ(indent(c.in), c.out) << c.in;
}

TEST(FmtTime, LocalDisplayOrNothing) {
  testing::use_utc();
  EXPECT_EQ(fmt_time(1'700'000'000'123), "2023-11-14 22:13:20");
  EXPECT_EQ(fmt_time(0), "");
  EXPECT_EQ(fmt_time(-5), "");
  EXPECT_EQ(fmt_time(std::nullopt), "");
  // INT64_MAX lies past the year-262142 limit, so it prints as empty.
  EXPECT_EQ(fmt_time(INT64_MAX), "");
  // JST-9 is a POSIX TZ string nine hours ahead of UTC, so 22:13:20 on the 14th becomes 07:13:20
  // on the 15th once tzset applies it.
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(fmt_time(1'700'000'000'123), "2023-11-15 07:13:20");
}

// Golden blocks: one message each, rendered alone.
TEST(RenderCompact, MessageBlocks) {
  testing::use_utc();
  struct Case {
    const char* name;
    TranscriptMessage m;
    CompactOptions o;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto m = message(0, Role::User, "  \n hello world \n");
    m.timestamp = 1'700'000'000'000;
    cases.push_back({"trimmed body with time", m, {}, "### [seq 0] User · 2023-11-14 22:13:20\nhello world\n\n"});
  }
  {
    auto m = message(3, Role::Assistant, "");
    // A present timestamp of 0 still adds " · ", with no time after it.
    m.timestamp = 0;
    cases.push_back({"empty body, unprintable time", m, {}, "### [seq 3] Assistant · \n(empty)\n\n"});
  }
  {
    auto m = message(1, Role::System, "", MessageKind::CompactSummary);
    cases.push_back({"empty summary", m, {}, "### [seq 1] System\n> [compacted summary] \n\n"});
  }
  {
    auto m = message(1, Role::User, "line one\nline two", MessageKind::CompactSummary);
    // Thinking on a summary is never shown, even with include_thinking.
    m.thinking = "ignored";
    cases.push_back({"summary quoted", m, {.include_thinking = true},
                     "### [seq 1] User\n> [compacted summary] line one\n> line two\n\n"});
  }
  {
    auto m = message(2, Role::Assistant, "answer");
    m.thinking = "first\nsecond";
    cases.push_back({"thinking shown", m, {.include_thinking = true},
                     "### [seq 2] Assistant\n> [thinking] first\n> second\n\nanswer\n\n"});
    cases.push_back({"thinking hidden", m, {}, "### [seq 2] Assistant\nanswer\n\n"});
  }
  {
    auto m = message(2, Role::Assistant, "");
    m.tool_calls = {call("Bash", "ls -la"), call("Read", "/etc/hosts", std::nullopt, std::nullopt, true)};
    cases.push_back({"tool lines, no empty-body line", m, {},
                     "### [seq 2] Assistant\n- 🔧 Bash: ls -la\n- 🔧 Read ✗: /etc/hosts\n\n"});
  }
  {
    auto m = message(4, Role::Assistant, "run it");
    // The Bash input's "\r\n" line ends become plain indented lines, and output "ok\n" gives a
    // single line. Edit's input is only blanks, so it trims to empty and draws no block.
    m.tool_calls = {call("Bash", "make", "{\r\n  \"command\": \"make\"\r\n}", "ok\n", false),
                    call("Edit", "x", "   ", std::nullopt)};
    cases.push_back({"tool blocks", m, {.include_tools = true},
                     "### [seq 4] Assistant\nrun it\n\n- 🔧 Bash: make\n  input:\n  ```\n  {\n    \"command\": "
                     "\"make\"\n  }\n  ```\n  output:\n  ```\n  ok\n  ```\n- 🔧 Edit: x\n\n"});
  }
  {
    auto m = message(5, Role::User, "look");
    m.images.resize(2);
    cases.push_back({"images", m, {}, "### [seq 5] User\nlook\n\n(2 image attachments omitted)\n\n"});
    m.images.resize(1);
    cases.push_back({"one image", m, {}, "### [seq 5] User\nlook\n\n(1 image attachment omitted)\n\n"});
  }
  {
    // The body takes the whole budget: thinking is only the marker, one tool line is listed.
    auto m = message(6, Role::Assistant, repeat("é", 120));
    // A is written with 0 left because the first tool line is exempt. B costs more than the 0
    // remaining, so the list ends there and B and C are counted as not shown.
    m.thinking = "hmm";
    m.tool_calls = {call("A", "a"), call("B", "b"), call("C", "c")};
    cases.push_back({"budget spent by the body", m, {.max_message_chars = 100, .include_thinking = true},
                     "### [seq 6] Assistant\n> [thinking] … [truncated]\n\n" + repeat("é", 100) +
                         "… [truncated]\n\n- 🔧 A: a\n- … 2 more tool calls not shown\n\n"});
  }
  // Each case renders as a one-message page, so page limits never interfere.
  for (const auto& c : cases) {
    const auto page = render_compact({c.m}, c.o);
    EXPECT_EQ(page.text, c.want) << c.name;
    EXPECT_EQ(page.shown, 1) << c.name;
  }
}

TEST(RenderCompact, FortyToolLinesAtMost) {
  for (const auto& [calls, overflow] : {std::pair{45, "- … 5 more tool calls not shown\n"},
                                        std::pair{41, "- … 1 more tool call not shown\n"},
                                        std::pair{40, ""}}) {
    auto m = message(0, Role::Assistant, "x");
    // Default options give a 4000-character budget that covers these short lines, so the 40-line
    // cap alone decides the cut; 41 calls exercise the singular wording.
    for (int i = 0; i < calls; ++i) m.tool_calls.push_back(call("T", std::to_string(i)));
    const auto page = render_compact({m}, {});
    std::string want = "### [seq 0] Assistant\nx\n\n";
    for (int i = 0; i < 40; ++i) want += "- 🔧 T: " + std::to_string(i) + "\n";
    want += overflow;
    want += "\n";
    EXPECT_EQ(page.text, want) << calls;
  }
}

// Real messages sit at seq 0, 4 and 6; seq 1, 2, 3 and 5 are Meta.
std::vector<TranscriptMessage> conversation() {
  std::vector<TranscriptMessage> v;
  v.push_back(message(0, Role::User, "q0"));
  v.push_back(message(1, Role::User, "<ctx>", MessageKind::Meta));
  v.push_back(message(2, Role::User, "<ctx>", MessageKind::Meta));
  v.push_back(message(3, Role::User, "<ctx>", MessageKind::Meta));
  v.push_back(message(4, Role::Assistant, "a4"));
  v.push_back(message(5, Role::User, "<ctx>", MessageKind::Meta));
  v.push_back(message(6, Role::User, "q6"));
  return v;
}

TEST(RenderCompact, Paging) {
  const auto messages = conversation();
  const struct {
    const char* name;
    CompactOptions o;
    bool more;
    int64_t next_seq;
    std::optional<int64_t> first;
    int64_t last;
    int64_t shown;
    int64_t injected;
  } cases[] = {
      {"everything", {}, false, 0, 0, 6, 3, 4},
      {"one per page", {.max_messages = 1}, true, 4, 0, 0, 1, 3},
      {"second page", {.from_seq = 4, .max_messages = 1}, true, 6, 4, 4, 1, 1},
      {"below from_seq not counted", {.from_seq = 2}, false, 0, 4, 6, 2, 3},
      {"beyond the end", {.from_seq = 99}, false, 0, std::nullopt, 0, 0, 0},
      // A first block bigger than max_chars is still shown; the page stops after it.
      {"first block exempt", {.max_chars = 5}, true, 4, 0, 0, 1, 3},
  };
  // Trace: with max_messages 1, seq 0 is shown, Meta 1 to 3 are counted, and seq 4 stops the page,
  // so injected is 3. from_seq 2 skips seq 0 and 1 entirely, counts Meta 2, 3 and 5, and shows 4
  // and 6.
  for (const auto& c : cases) {
    const auto page = render_compact(messages, c.o);
    EXPECT_EQ(page.more, c.more) << c.name;
    // next_seq and last_seq are compared only where the header says they hold meaning.
    if (c.more) {
      EXPECT_EQ(page.next_seq, c.next_seq) << c.name;
    }
    EXPECT_EQ(page.first_seq, c.first) << c.name;
    if (c.first) {
      EXPECT_EQ(page.last_seq, c.last) << c.name;
    }
    EXPECT_EQ(page.shown, c.shown) << c.name;
    EXPECT_EQ(page.injected_omitted, c.injected) << c.name;
  }
  EXPECT_EQ(render_compact(messages, {}).text,
            "### [seq 0] User\nq0\n\n### [seq 4] Assistant\na4\n\n### [seq 6] User\nq6\n\n");
}

TEST(RenderCompact, PageBudgetCountsCharactersNotBytes) {
  // Each block is "### [seq N] User\n" (17 chars) + 10 "é" + "\n\n" = 29 characters, 39 bytes.
  std::vector<TranscriptMessage> v;
  for (int i = 0; i < 3; ++i) v.push_back(message(i, Role::User, repeat("é", 10)));
  // 58 characters fit exactly two 29-character blocks; counted in bytes, two blocks would take 78
  // and only one would fit.
  const auto page = render_compact(v, {.max_chars = 58});
  EXPECT_EQ(page.shown, 2);
  EXPECT_TRUE(page.more);
  // The third message is the one that did not fit, so the next page starts at seq 2.
  EXPECT_EQ(page.next_seq, 2);
}

}  // namespace
}  // namespace lirn::tools
