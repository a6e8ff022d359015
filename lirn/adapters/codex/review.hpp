#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lirn/util/json.hpp"

// Codex code reviews shown as readable Markdown. Pure functions; none of them fails:
// an absent result means the caller keeps its own text.
namespace lirn::codex {

// The review object (verdict, confidence, explanation, findings) as Markdown; none when
// the value has no "findings" array.
std::optional<std::string> format_review_output(const Json& value);

// The Markdown of a message text that holds a review object (backslash-escaped
// underscores tolerated); none otherwise.
std::optional<std::string> format_review_json(std::string_view text);

// The trimmed "results" of a "<user_action>" whose action is "review"; none otherwise.
std::optional<std::string> review_results_from_user_action(std::string_view text);

}  // namespace lirn::codex
