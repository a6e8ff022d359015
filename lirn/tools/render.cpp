/*
 * Renders transcript messages into compact Markdown pages, one block per message: a header, an
 * optional quoted summary or thinking, the body, an image note and tool lines. render_compact
 * walks the messages in order, skips those below from_seq and counts Meta ones instead of drawing
 * them. It stops at the first block that would break the message or character limit. Each block
 * draws on a max_message_chars budget passed by reference through spend, append_block and
 * render_tools, so earlier text leaves less for later text; headers, fences and truncation markers
 * are not charged.
 */
#include "lirn/tools/render.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "lirn/util/civil.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::tools {

namespace {

// spend appends this after a cut without charging it, so a clipped text runs past the budget by
// the marker's length.
constexpr std::string_view kTruncated = "… [truncated]";
constexpr size_t kMaxToolLines = 40;

int64_t chars(std::string_view s) { return static_cast<int64_t>(utf8::count_chars(s)); }

// Values outside the three cases reach the return after the switch and show as User.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::User: return "User";
    case Role::Assistant: return "Assistant";
    case Role::System: return "System";
  }
  return "User";
}

// "> " after every line feed, for text inside a quote.
std::string quote_continuation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

void append_block(std::string& out, std::string_view label, std::string_view body, int64_t& budget) {
  out += "  ";
  out += label;
  out += ":\n  ```\n";
  out += indent(spend(body, budget));
  out += "\n  ```\n";
}

// The first tool line is always written, even over budget; a later line costing more than what is
// left ends the list. Input and output blocks follow a line only with include_tools and budget
// still left after the line (before > cost), so they never start from zero.
void render_tools(std::string& out, const TranscriptMessage& m, const CompactOptions& o, int64_t& budget) {
  size_t listed = 0;
  for (const auto& call : m.tool_calls) {
    if (listed == kMaxToolLines) break;
    const std::string line =
        fmt::format("- 🔧 {}{}: {}\n", text::escape_line(call.name), call.is_error ? " ✗" : "",
                    text::escape_line(call.input_preview));
    const int64_t cost = chars(line);
    if (listed > 0 && cost > budget) break;
    out += line;
    const int64_t before = budget;
    budget = std::max<int64_t>(0, budget - cost);
    ++listed;
    if (!o.include_tools || before <= cost) continue;
    if (call.input && !text::trim(*call.input).empty()) append_block(out, "input", *call.input, budget);
    if (call.output && !text::trim(*call.output).empty()) append_block(out, "output", *call.output, budget);
  }
  if (listed < m.tool_calls.size()) {
    const auto rest = static_cast<int64_t>(m.tool_calls.size() - listed);
    out += fmt::format("- … {} more tool call{} not shown\n", rest, plural(rest));
  }
  out += '\n';
}

std::string render_block(const TranscriptMessage& m, const CompactOptions& o) {
  int64_t budget = o.max_message_chars;
  std::string out = fmt::format("### [seq {}] {}", m.seq, role_name(m.role));
  if (m.timestamp) out += " · " + fmt_time(m.timestamp);
  out += '\n';
  // Summaries keep their untrimmed text and skip thinking, images and tools, even with
  // include_thinking set.
  if (m.kind == MessageKind::CompactSummary) {
    out += "> [compacted summary] ";
    out += quote_continuation(spend(m.text, budget));
    out += "\n\n";
    return out;
  }
  // The body is spent before the thinking, though thinking prints first, so the body has first
  // claim: a 120-character body under a budget of 100 takes all 100, and thinking shrinks to the
  // bare marker.
  const std::string body = spend(text::trim(m.text), budget);
  if (o.include_thinking && m.thinking && !text::trim(*m.thinking).empty()) {
    out += "> [thinking] ";
    out += quote_continuation(spend(*m.thinking, budget));
    out += "\n\n";
  }
  if (!body.empty()) {
    out += body;
    out += "\n\n";
  } else if (m.tool_calls.empty()) {
    out += "(empty)\n\n";
  }
  if (!m.images.empty()) {
    const auto n = static_cast<int64_t>(m.images.size());
    out += fmt::format("({} image attachment{} omitted)\n\n", n, plural(n));
  }
  if (!m.tool_calls.empty()) render_tools(out, m, o, budget);
  return out;
}

}  // namespace

// Negative budgets are clamped to 0 first. For example, "héllo wörld" (11 characters) with budget
// 4 gives "héll" plus the marker and leaves 0.
std::string spend(std::string_view text, int64_t& budget) {
  budget = std::max<int64_t>(budget, 0);
  const int64_t n = chars(text);
  if (n <= budget) {
    budget -= n;
    return std::string(text);
  }
  std::string out(utf8::first_chars(text, static_cast<size_t>(budget)));
  out += kTruncated;
  budget = 0;
  return out;
}

std::string indent(std::string_view text) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is dropped only before a line feed. A final line feed ends the loop
    // without an empty last line.
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    out += "  ";
    out += line;
    first = false;
    start = next;
  }
  return out;
}

std::string fmt_time(std::optional<int64_t> ms) {
  // The last millisecond of year 262142, as far as calendar dates are shown.
  static const int64_t kMaxMs = civil::days_from_civil(262143, 1, 1) * 86'400'000 - 1;
  if (!ms || *ms <= 0 || *ms > kMaxMs) return {};
  const auto t = civil::local_time_of_ms(*ms);
  // Years past 9999 get a leading + and no padding; earlier years are padded to four digits.
  const std::string year = t.date.year > 9999 ? fmt::format("+{}", t.date.year) : fmt::format("{:04}", t.date.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, t.date.month, t.date.day, t.hour, t.minute, t.second);
}

// A message is turned away only when the page already holds one, so the first block is shown even
// if it alone exceeds max_chars or max_messages is 0 or less.
CompactPage render_compact(const std::vector<TranscriptMessage>& messages, const CompactOptions& options) {
  CompactPage page;
  int64_t page_chars = 0;
  for (const auto& m : messages) {
    if (m.seq < options.from_seq) continue;
    if (m.kind == MessageKind::Meta) {
      ++page.injected_omitted;
      continue;
    }
    std::string block = render_block(m, options);
    const int64_t cost = chars(block);
    // The refused message becomes next_seq so the next page starts at it; Meta messages after it
    // are not counted here.
    if (page.shown > 0 && (page.shown >= options.max_messages || page_chars + cost > options.max_chars)) {
      page.more = true;
      page.next_seq = m.seq;
      return page;
    }
    page.text += block;
    page_chars += cost;
    ++page.shown;
    if (!page.first_seq) page.first_seq = m.seq;
    page.last_seq = m.seq;
  }
  return page;
}

}  // namespace lirn::tools
