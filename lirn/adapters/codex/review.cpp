/*
 * Renders a Codex review object as Markdown: a heading, then an optional summary line of verdict
 * and confidence, then the trimmed explanation. A "### Findings" part follows with one numbered
 * "####" section per finding. format_review_json parses a message text, retrying with "\_" read as
 * "_", and passes the value to format_review_output. review_results_from_user_action pulls the
 * results text out of a review user action.
 */
#include "lirn/adapters/codex/review.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/text.hpp"

namespace lirn::codex {
namespace {

using json::int64_member;
using json::member;
using json::string_member;

constexpr std::string_view kBreak = "\n\n";

// A score from 0 to 1 is a fraction, anything else already a percentage; written
// without decimals, a tie going to the even neighbour.
std::optional<std::string> confidence(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double x = value->get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  // 0.9 becomes 90 and 1 becomes 100. 2.5 and -3 lie outside 0 to 1 and are kept as they are.
  if (x >= 0.0 && x <= 1.0) x *= 100.0;
  double rounded = std::round(x);
  // Halves go to the even neighbour: 12.5 becomes 2·round(6.25) = 12, 2.5 becomes 2 and 3.5
  // becomes 4. Other values use plain rounding.
  if (std::fabs(x - std::trunc(x)) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return fmt::format("{:.0f}%", rounded);
}

std::string verdict(const std::string& correctness) {
  // Any other correctness text, such as "needs work", is shown unchanged.
  if (correctness == "patch is correct") return "Passed";
  if (correctness == "patch is incorrect") return "Changes requested";
  return correctness;
}

// ":start–end", ":start" or "" from a "line_range" object.
std::string line_range(const Json& location) {
  const Json* range = member(location, "line_range");
  if (range == nullptr) return "";
  const auto start = int64_member(*range, "start");
  if (!start) return "";
  const auto end = int64_member(*range, "end");
  // A missing end, or one equal to start, shows a single line. Start 3 with end 7 gives ":3–7".
  if (end && *end != *start) return fmt::format(":{}\u2013{}", *start, *end);
  return fmt::format(":{}", *start);
}

void append_finding(std::string& out, size_t number, const Json& finding) {
  std::string title = "Untitled finding";
  if (const std::string* t = string_member(finding, "title")) {
    if (const auto trimmed = text::trim(*t); !trimmed.empty()) title = std::string(trimmed);
  }
  // Line breaks would split the "####" heading, so they become spaces.
  for (char& c : title) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string heading = title;
  // A title that already starts with "[P" keeps its own tag. The tests show a priority that is not
  // an int64, such as 1.0 or 2^63, adds none.
  if (!title.starts_with("[P")) {
    if (const auto priority = int64_member(finding, "priority")) heading = fmt::format("[P{}] {}", *priority, title);
  }
  out += fmt::format("#### {}. {}", number, heading);
  out += kBreak;
  if (const std::string* body = string_member(finding, "body")) {
    if (const auto trimmed = text::trim(*body); !trimmed.empty()) {
      out += trimmed;
      out += kBreak;
    }
  }
  if (const Json* location = member(finding, "code_location")) {
    if (const std::string* path = string_member(*location, "absolute_file_path")) {
      std::string shown = *path;
      for (char& c : shown) {
        // A backtick in the path would close the inline code span early, so it becomes a quote.
        if (c == '`') c = '\'';
      }
      out += "**Location:** `" + shown + line_range(*location) + "`";
      out += kBreak;
    }
  }
  if (const auto conf = confidence(member(finding, "confidence_score"))) {
    out += "**Confidence:** " + *conf;
    out += kBreak;
  }
}

}  // namespace

std::optional<std::string> format_review_output(const Json& value) {
  const Json* findings = member(value, "findings");
  if (findings == nullptr || !findings->is_array()) return std::nullopt;
  std::string out = "## Code review";
  out += kBreak;

  std::string summary;
  if (const std::string* correctness = string_member(value, "overall_correctness")) {
    summary = "**Result:** " + verdict(*correctness);
  }
  if (const auto conf = confidence(member(value, "overall_confidence_score"))) {
    if (!summary.empty()) summary += " \u00b7 ";
    summary += "**Confidence:** " + *conf;
  }
  if (!summary.empty()) {
    out += summary;
    out += kBreak;
  }
  if (const std::string* explanation = string_member(value, "overall_explanation")) {
    if (const auto trimmed = text::trim(*explanation); !trimmed.empty()) {
      out += trimmed;
      out += kBreak;
    }
  }
  out += "### Findings";
  out += kBreak;
  // An empty array ends the text with "No findings." and no trailing break.
  if (findings->empty()) return out + "No findings.";
  size_t number = 0;
  for (const auto& finding : *findings) append_finding(out, ++number, finding);
  // Each finding ends in a blank line; the last one is trimmed away.
  out.resize(text::trim_end(out).size());
  return out;
}

std::optional<std::string> format_review_json(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  auto parsed = parse_json_line(trimmed);
  if (!parsed) {
    std::string unescaped;
    unescaped.reserve(trimmed.size());
    for (size_t i = 0; i < trimmed.size(); ++i) {
      // Only a backslash directly before '_' is dropped, so other escapes reach the parser as they
      // were.
      if (trimmed[i] == '\\' && i + 1 < trimmed.size() && trimmed[i + 1] == '_') continue;
      unescaped += trimmed[i];
    }
    parsed = parse_json_line(unescaped);
    if (!parsed) return std::nullopt;
  }
  return format_review_output(*parsed);
}

std::optional<std::string> review_results_from_user_action(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // The trimmed text must begin with the tag; any text before it rejects the whole.
  if (trimmed.size() <= 11 || !trimmed.starts_with("<user_action")) return std::nullopt;
  const auto action = extract_tag(trimmed, "action");
  // The action is trimmed, so " review " matches.
  if (!action || text::trim(*action) != "review") return std::nullopt;
  const auto results = extract_tag(trimmed, "results");
  if (!results) return std::nullopt;
  const std::string_view answer = text::trim(*results);
  if (answer.empty()) return std::nullopt;
  return std::string(answer);
}

}  // namespace lirn::codex
