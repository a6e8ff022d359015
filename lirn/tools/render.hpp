#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/model/records.hpp"

// Compact Markdown rendering of transcript pages. Every budget and count is in
// characters (Unicode scalar values), never bytes; no cut splits a character.
namespace lirn::tools {

struct CompactOptions {
  int64_t from_seq = 0;
  int64_t max_messages = 60;
  int64_t max_chars = 20000;  // the first message of a page is exempt
  int64_t max_message_chars = 4000;
  bool include_tools = false;
  bool include_thinking = false;
};

struct CompactPage {
  bool more = false;            // stopped at a message that did not fit
  int64_t next_seq = 0;         // meaningful only when `more`
  std::optional<int64_t> first_seq;
  int64_t last_seq = 0;         // meaningful only with first_seq
  std::string text;
  int64_t shown = 0;
  int64_t injected_omitted = 0;
};

CompactPage render_compact(const std::vector<TranscriptMessage>& messages, const CompactOptions& options);

// The text when it fits `budget` characters, else its first `budget` characters and
// "… [truncated]"; lowers the budget by what was returned (not below 0).
std::string spend(std::string_view text, int64_t& budget);

// Every line prefixed by two spaces ("\r\n" read as "\n"; no line end after the last).
std::string indent(std::string_view text);

// "%Y-%m-%d %H:%M:%S" in the local zone; "" when absent, not positive or out of range.
std::string fmt_time(std::optional<int64_t> ms);

}  // namespace lirn::tools
