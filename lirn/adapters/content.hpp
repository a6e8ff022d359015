#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/model/records.hpp"
#include "lirn/util/json.hpp"

// Message content: gathering text and images from JSON content values, building
// transcript messages and tool calls with the shared limits, and index units.
namespace lirn {

inline constexpr size_t kMessageTextLimit = 32768;  // message and index-unit text
inline constexpr size_t kToolTextLimit = 16384;     // tool input and output, thinking
inline constexpr std::string_view kTruncationMarker = "\n\u2026 (truncated)";
inline constexpr size_t kPreviewMaxChars = 200;

// Whether image parts are decoded (a transcript for display) or shown as "[image]"
// (a session for indexing).
enum class Images { Off, On };

// What a parse is for. For indexing, what no index unit or session field is made
// from (tool outputs, rendered tool inputs) may be left out, and left unread.
enum class Purpose { Index, Display };

// Text and images gathered from content values. The text is the trimmed pieces joined
// by a blank line, so it never begins or ends with white space; each image's offset is
// the byte length the text had when the image was met.
struct ParsedContent {
  std::string text;
  std::vector<ImageAttachment> images;

  void push_text(std::string_view piece);
  void push_image(ImageAttachment image);
  // Appends `other`'s text (after `separator` when both texts are non-empty) and
  // images, moving its image offsets along.
  void append_with_separator(ParsedContent&& other, std::string_view separator);
  bool empty() const { return text.empty() && images.empty(); }
};

// The part's "type" (else "kind"), ASCII lowered and "-" made "_"; none when the member
// taken is missing or not a string.
std::optional<std::string> part_kind(const Json& part);

// Gathers the text and images of a content value (strings, arrays, text parts, content
// wrappers, image parts) into `out`; nothing below depth 4.
void collect_content(const Json& value, Images images, unsigned depth, ParsedContent& out);
ParsedContent content_parts(const Json& value, Images images);
// A tool result's content: one line or block per item; items with nothing readable
// appear as their compact JSON.
ParsedContent tool_result_parts(const Json& content, Images images);

struct Clipped {
  std::string text;
  bool truncated = false;
};
// The text cut to at most `limit` bytes on a character boundary, followed by the
// truncation marker; unchanged (and not truncated) when it fits.
Clipped clip(std::string text, size_t limit);

// A message of `role` with the text trimmed and clipped to kMessageTextLimit; kind Meta
// for injected user context; the timestamp only when above 0.
TranscriptMessage text_msg(Role role, std::string_view text, int64_t ts);

// A message of `role` as text_msg makes it from `content`'s text (its kind included),
// with the text and images then set as set_message_content sets them.
TranscriptMessage content_msg(Role role, ParsedContent content, int64_t ts);

// The message a context compaction leaves: system, kind CompactSummary, a fixed rule
// text, the time `ts` when above 0.
TranscriptMessage compaction_notice(int64_t ts);

// Numbers the messages 0 to n-1 in their order.
void number_messages(std::vector<TranscriptMessage>& messages);

// Sets the message's text to `content`'s text trimmed and clipped at `limit` (the
// truncated flag records the clip) and its images to `content`'s, their offsets moved
// with the text: shifted by what was trimmed in front, and those that stood in a
// removed tail placed at the text's end.
void set_message_content(TranscriptMessage& msg, ParsedContent content, size_t limit);

// The thinking pieces of one streamed reply, joined by blank lines and clipped at `limit`
// bytes; none when there are no pieces.
std::optional<std::string> joined_thinking(const std::vector<std::string>& pieces, size_t limit);

// A tool call: name "tool" when empty, the input as two-space indented JSON (none for
// null) and the output, both clipped to kToolTextLimit, and a one-line input preview.
ToolCallView tool_call_view(std::string id, std::string_view name, const Json& input,
                            std::optional<std::string> output, bool is_error);
// The first non-blank of "command", "file_path", "path", "pattern", "query", "url",
// "description" (else the compact JSON), on one line, cut to 200 characters then "…".
std::string make_preview(const Json& input);

// Appends to the message's text and images as ParsedContent::append_with_separator does.
void append_content_to_message(TranscriptMessage& msg, ParsedContent&& content, std::string_view separator);
// Appends images that stand after the message's whole text.
void append_images_to_message_end(TranscriptMessage& msg, std::vector<ImageAttachment>&& images);

// The searchable rows of a finished transcript: one per message of kind Text that has
// some non-blank text, made of its text and one "name preview" line per tool call.
std::vector<IndexUnit> units_from_messages(const std::vector<TranscriptMessage>& messages);
// The same, taking the texts over from messages that are no longer needed.
std::vector<IndexUnit> units_from_messages(std::vector<TranscriptMessage>&& messages);

}  // namespace lirn
