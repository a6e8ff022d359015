#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/model/records.hpp"

// Titles, injected-context detection and project names: pure text rules shared by
// every adapter.
namespace lirn {

inline constexpr size_t kTitleMaxChars = 80;
// A title is made from at most the first this many bytes of a text: it shows eighty
// characters of its start, and a prompt of many megabytes would otherwise cost several
// copies of itself.
inline constexpr size_t kTitleSourceBytes = size_t{1} << 20;

// What stands between the first "<tag>" and the next "</tag>" after it, untrimmed;
// none when either is missing.
std::optional<std::string_view> extract_tag(std::string_view text, std::string_view tag);

// The text with every "<tag>…</tag>" block replaced by one space; an unclosed block
// drops everything from its opening tag on.
std::string strip_tag_block(std::string_view text, std::string_view tag);

// A one-line title of at most 80 characters (then "…") made from a raw text (its first
// kTitleSourceBytes, cut on a character boundary): agent markup and short tags removed,
// command wrappers reduced to their arguments, white space collapsed. "" means the text
// gives no title.
std::string clean_title_candidate(std::string_view text);

// The title of the first user message of kind Text that gives one; none otherwise.
std::optional<std::string> title_from_messages(const std::vector<TranscriptMessage>& messages);

// A session's title: the title `stored` gives (clean_title_candidate), else the title of
// its messages, else "Untitled".
std::string session_title(std::string_view stored, const std::vector<TranscriptMessage>& messages);

// Whether a user text is context an agent injected (environment blocks, reminders,
// pasted-file preambles, skill instructions) rather than something a person typed.
bool is_injected_user_content(std::string_view text);

// The user's request inside a pasted-files preamble ("" when the preamble holds none);
// none when the text is not such a preamble.
std::optional<std::string> unwrap_file_preamble(std::string_view text);

// The last component of a project path; "Unknown project" for "" or a path without one.
std::string project_name_of(std::string_view path);

}  // namespace lirn
