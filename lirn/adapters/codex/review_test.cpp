/*
 * Tests review rendering. Two fixture objects are compared with golden Markdown files. Case tables
 * cover the summary line, finding details, the need for a "findings" array, review JSON found in
 * message text and results taken from review user actions.
 */
#include "lirn/adapters/codex/review.hpp"

#include <gtest/gtest.h>

#include "lirn/util/fs.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn::codex {
namespace {

using lirn::testing::fixture_path;

// "full" and "empty" each pair a JSON fixture with the exact Markdown expected for it.
TEST(CodexReview, RendersGoldens) {
  for (const char* name : {"full", "empty"}) {
    const Json input = Json::parse(fs::read_file(fixture_path(std::string("codex/review/") + name + ".json")));
    const std::string golden = fs::read_file(fixture_path(std::string("codex/review/") + name + ".md"));
    EXPECT_EQ(format_review_output(input), golden) << name;
  }
}

TEST(CodexReview, SummaryLine) {
  struct Case {
    const char* json;
    const char* summary;  // the text between the heading and "### Findings"
  };
  // 0.125 scales to 12.5 and rounds to the even 12. 2.5 and 3.5 are already percentages and round
  // to 2 and 4. -3 is not scaled. A string score and a blank explanation leave no summary at all.
  const Case cases[] = {
      {R"({"findings":[],"overall_correctness":"patch is incorrect","overall_confidence_score":0.9})",
       "**Result:** Changes requested \u00b7 **Confidence:** 90%\n\n"},
      {R"({"findings":[],"overall_correctness":"needs work"})", "**Result:** needs work\n\n"},
      {R"({"findings":[],"overall_confidence_score":1})", "**Confidence:** 100%\n\n"},
      {R"({"findings":[],"overall_confidence_score":"high","overall_explanation":"  "})", ""},
      {R"({"findings":[],"overall_confidence_score":0.125})", "**Confidence:** 12%\n\n"},
      {R"({"findings":[],"overall_confidence_score":2.5})", "**Confidence:** 2%\n\n"},
      {R"({"findings":[],"overall_confidence_score":3.5})", "**Confidence:** 4%\n\n"},
      {R"({"findings":[],"overall_confidence_score":-3})", "**Confidence:** -3%\n\n"},
      {R"({"findings":[],"overall_explanation":" Looks fine. "})", "Looks fine.\n\n"},
  };
  for (const auto& c : cases) {
    const auto out = format_review_output(Json::parse(c.json));
    ASSERT_TRUE(out) << c.json;
    // Every case has an empty findings array, so only the summary part differs.
    EXPECT_EQ(*out, std::string("## Code review\n\n") + c.summary + "### Findings\n\nNo findings.") << c.json;
  }
}

TEST(CodexReview, FindingDetails) {
  struct Case {
    const char* finding;
    const char* rendered;  // after "### Findings\n\n"
  };
  // Priorities of 2^63 and 1.0 add no tag, while -2 does. A string start drops the range but keeps
  // the path, and a non-string path drops the location line.
  const Case cases[] = {
      {R"({"title":"T","priority":9223372036854775808})", "#### 1. T"},
      {R"({"title":"T","priority":1.0})", "#### 1. T"},
      {R"({"title":"T","priority":-2})", "#### 1. [P-2] T"},
      {R"({"title":"T","code_location":{"absolute_file_path":"/a","line_range":{"start":3}}})",
       "#### 1. T\n\n**Location:** `/a:3`"},
      {R"({"title":"T","code_location":{"absolute_file_path":"/a","line_range":{"start":"3","end":4}}})",
       "#### 1. T\n\n**Location:** `/a`"},
      {R"({"title":"T","code_location":{"absolute_file_path":7}})", "#### 1. T"},
      {R"({"title":"T","body":"  b  ","confidence_score":0.86})", "#### 1. T\n\nb\n\n**Confidence:** 86%"},
  };
  for (const auto& c : cases) {
    // Each finding is wrapped as the sole member of a findings array.
    const Json value = {{"findings", Json::array({Json::parse(c.finding)})}};
    EXPECT_EQ(format_review_output(value), std::string("## Code review\n\n### Findings\n\n") + c.rendered) << c.finding;
  }
}

TEST(CodexReview, NothingWithoutAFindingsArray) {
  // A findings object, a top-level array and null all give no result.
  for (const char* json : {R"({"overall_correctness":"patch is correct"})", R"({"findings":{}})", "[]", "null"}) {
    EXPECT_EQ(format_review_output(Json::parse(json)), std::nullopt) << json;
  }
}

TEST(CodexReview, RecognisesReviewJsonInText) {
  // Whitespace around the JSON is trimmed before parsing.
  EXPECT_EQ(format_review_json("  {\"findings\":[]}\n"), "## Code review\n\n### Findings\n\nNo findings.");
  // Escaped underscores break the JSON; they are read as plain underscores.
  EXPECT_EQ(format_review_json(R"({"findings":[],"overall\_correctness":"patch is correct"})"),
            "## Code review\n\n**Result:** Passed\n\n### Findings\n\nNo findings.");
  for (const char* text :
       {"Looks good to me.", R"({"verdict":"ok"})", R"({"findings":"none"})", "{\"findings\":[", ""}) {
    EXPECT_EQ(format_review_json(text), std::nullopt) << text;
  }
}

TEST(CodexReview, ResultsOfAReviewUserAction) {
  struct Case {
    const char* text;
    std::optional<std::string> results;
  };
  // A missing closing user_action tag is tolerated. Blank or absent results, another action or
  // text before the tag give none.
  const Case cases[] = {
      {"<user_action><action> review </action><results>\n  2 issues\n</results></user_action>", "2 issues"},
      {"\n <user_action><action>review</action><results>ok</results>", "ok"},
      {"<user_action><action>review</action><results>   </results></user_action>", std::nullopt},
      {"<user_action><action>review</action></user_action>", std::nullopt},
      {"<user_action><action>commit</action><results>done</results></user_action>", std::nullopt},
      {"<user_action><results>done</results></user_action>", std::nullopt},
      {"hello <user_action><action>review</action><results>x</results>", std::nullopt},
      {"<user_action>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(review_results_from_user_action(c.text), c.results) << c.text;
}

}  // namespace
}  // namespace lirn::codex
