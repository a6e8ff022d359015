/*
 * Builds assistant transcript messages from ReplyParts, in two ways. A streamed reply gathers its
 * pieces in StreamedReply while records share an id, and reply_message turns them into one message
 * at close(). A reply written as several messages is folded by merge_reply into the transcript's
 * last assistant message. merge_reply returns where the new calls start, which suits
 * ToolCallIndex::add's `first`, so attach_tool_result can later reach a call by its id. Message
 * text is clipped at kMessageTextLimit; thinking and tool output are clipped at kToolTextLimit.
 */
#include "lirn/adapters/reply.hpp"

#include <utility>

#include "lirn/util/text.hpp"

namespace lirn {
namespace {

// Separator placed between joined pieces, both for message text and for thinking.
constexpr std::string_view kBlankLine = "\n\n";

// Clips a merged message's text, keeping every image offset inside the text that stays.
void clip_message_text(TranscriptMessage& msg) {
  // Text within the limit is left alone and is not marked truncated.
  if (msg.text.size() <= kMessageTextLimit) return;
  auto clipped = clip(std::move(msg.text), kMessageTextLimit);
  // clip appends kTruncationMarker, so this is how much of the original text survives. With a
  // limit L, the clipped text is L characters plus the marker, and kept is L.
  const size_t kept = clipped.text.size() - kTruncationMarker.size();
  msg.text = std::move(clipped.text);
  msg.truncated = true;
  for (auto& image : msg.images) {
    // An image whose offset lies past the kept text is moved to the very end, after the marker. An
    // image at exactly `kept` stays where it is.
    if (image.text_offset > kept) image.text_offset = msg.text.size();
  }
}

// Unlike joined_thinking, this applies no limit, since the caller clips the whole result. No
// pieces give an empty string.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += kBlankLine;
    out += piece;
  }
  return out;
}

}  // namespace

void ReplyParts::add_thinking(std::string_view piece) {
  // Only the test for blankness trims; the kept piece keeps its spaces, so " first " stays as "
  // first ".
  if (!text::trim(piece).empty()) thinking.emplace_back(piece);
}

TranscriptMessage reply_message(ReplyParts parts, int64_t ts) {
  TranscriptMessage msg;
  msg.role = Role::Assistant;
  msg.kind = MessageKind::Text;
  set_message_content(msg, std::move(parts.content), kMessageTextLimit);
  msg.thinking = joined_thinking(parts.thinking, kToolTextLimit);
  msg.tool_calls = std::move(parts.tool_calls);
  msg.model = std::move(parts.model);
  // A ts of 0 or below leaves the message without a timestamp.
  if (ts > 0) msg.timestamp = ts;
  return msg;
}

void ToolCallIndex::add(size_t message, const TranscriptMessage& msg, size_t first) {
  for (size_t j = first; j < msg.tool_calls.size(); ++j) {
    // Calls with an empty id are skipped. insert_or_assign lets a later call with the same id
    // replace the earlier place.
    if (!msg.tool_calls[j].id.empty()) places_.insert_or_assign(msg.tool_calls[j].id, Place{message, j});
  }
}

std::optional<ToolCallIndex::Place> ToolCallIndex::find(const std::string& id) const {
  const auto it = places_.find(id);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

bool StreamedReply::continues(const std::optional<std::string>& id) {
  if (!parts_) return false;
  // A record that names no id continues whatever reply is open.
  if (!id) return true;
  if (!id_) {
    // A reply opened without an id adopts the first id it meets; a different id after that ends
    // it.
    id_ = id;
    return true;
  }
  return *id_ == *id;
}

void StreamedReply::open(std::optional<std::string> id, int64_t ts) {
  // Any reply still open is discarded here.
  parts_.emplace();
  id_ = std::move(id);
  ts_ = ts;
}

std::optional<TranscriptMessage> StreamedReply::close() {
  if (!parts_) return std::nullopt;
  ReplyParts parts = std::move(*parts_);
  // The parts are reset before the emptiness check, so no reply stays open even when nothing is
  // returned, and a second close() gives none.
  parts_.reset();
  if (parts.empty()) return std::nullopt;
  return reply_message(std::move(parts), ts_);
}

MergedReply merge_reply(std::vector<TranscriptMessage>& messages, ReplyParts parts, int64_t ts) {
  if (messages.empty() || messages.back().role != Role::Assistant) {
    // Only a new message takes `ts`; an existing assistant message keeps its own time.
    messages.push_back(text_msg(Role::Assistant, "", ts));
  }
  const size_t pos = messages.size() - 1;
  TranscriptMessage& target = messages[pos];
  if (!parts.content.empty()) {
    // Text that has already been clipped is at least the limit long, so new text is dropped and
    // only its images attach at the end.
    if (target.text.size() >= kMessageTextLimit) {
      append_images_to_message_end(target, std::move(parts.content.images));
    } else {
      append_content_to_message(target, std::move(parts.content), kBlankLine);
      // Clipping after the append applies the limit to the joined text as a whole.
      clip_message_text(target);
    }
  }
  // Clipped thinking ends up longer than kToolTextLimit because of the marker, so further thinking
  // is skipped.
  if (!parts.thinking.empty() && (!target.thinking || target.thinking->size() < kToolTextLimit)) {
    std::string thinking = joined(parts.thinking);
    if (target.thinking) thinking = *target.thinking + std::string(kBlankLine) + thinking;
    target.thinking = clip(std::move(thinking), kToolTextLimit).text;
  }
  if (parts.model) target.model = std::move(parts.model);
  // Taken before the append, so a caller can index only this reply's calls.
  const size_t first_call = target.tool_calls.size();
  for (auto& call : parts.tool_calls) target.tool_calls.push_back(std::move(call));
  return {pos, first_call};
}

void attach_tool_result(std::vector<TranscriptMessage>& messages, ToolCallIndex::Place at, ParsedContent result,
                        bool failed) {
  // `at` must name a call that exists; no bounds check is made.
  TranscriptMessage& holder = messages[at.message];
  ToolCallView& call = holder.tool_calls[at.call];
  // An empty result text keeps any earlier output.
  if (!result.text.empty()) call.output = clip(std::move(result.text), kToolTextLimit).text;
  // The error mark is only ever set here, never cleared.
  if (failed) call.is_error = true;
  append_images_to_message_end(holder, std::move(result.images));
}

}  // namespace lirn
