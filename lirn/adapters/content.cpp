/*
 * Turns JSON message content into text with image attachments, and from that builds transcript
 * messages, tool-call views and search units. collect_content walks strings, arrays and typed
 * parts into a ParsedContent. There, text pieces are trimmed and joined by blank lines, and each
 * image records the byte offset in the text where it sits. Appending, trimming and clipping shift
 * those offsets so they stay inside the final text and on UTF-8 boundaries. clip cuts text to a
 * byte limit and adds kTruncationMarker.
 */
#include "lirn/adapters/content.hpp"

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

using json::member;

// Depth 0 is the top value, so anything nested deeper than four levels adds nothing.
constexpr unsigned kMaxContentDepth = 4;

void push_string_member(const Json& obj, const char* key, ParsedContent& out) {
  if (const Json* v = member(obj, key); v != nullptr && v->is_string()) out.push_text(v->get_ref<const std::string&>());
}

// Removes white space around `s` in place; gives how many bytes went from the front.
size_t trim_in_place(std::string& s) {
  // The tail is erased first so that `front` still indexes the original bytes. For example, "  ab
  // " gives "ab" and returns 2.
  const std::string_view trimmed = text::trim(s);
  const size_t front = static_cast<size_t>(trimmed.data() - s.data());
  const size_t len = trimmed.size();
  s.erase(front + len);
  s.erase(0, front);
  return front;
}

}  // namespace

void ParsedContent::push_text(std::string_view piece) {
  piece = text::trim(piece);
  // Blank pieces are dropped so that no empty separators pile up.
  if (piece.empty()) return;
  if (!text.empty()) text += "\n\n";
  text += piece;
}

void ParsedContent::push_image(ImageAttachment image) {
  // The image sits after all text pushed so far.
  image.text_offset = text.size();
  images.push_back(std::move(image));
}

void ParsedContent::append_with_separator(ParsedContent&& other, std::string_view separator) {
  const size_t base = text.size();
  const size_t sep = !text.empty() && !other.text.empty() ? separator.size() : 0;
  for (auto& image : other.images) {
    // An image at offset 0 of `other` sits at the join, before the separator. Later offsets move
    // past both the existing text and the separator. With "ab" and separator "\n\n", offsets 0 and
    // 3 become 2 and 7.
    image.text_offset = image.text_offset == 0 ? base : base + sep + image.text_offset;
  }
  if (text.empty()) {
    text = std::move(other.text);
  } else if (!other.text.empty()) {
    if (sep != 0) text += separator;
    text += other.text;
  }
  images.insert(images.end(), std::make_move_iterator(other.images.begin()),
                std::make_move_iterator(other.images.end()));
  // Leaves the moved-from content empty, whatever the moves left behind.
  other.text.clear();
  other.images.clear();
}

// "type" is read before "kind". Only ASCII capitals are lowered, and dashes become underscores, so
// "Output-Text" gives "output_text".
std::optional<std::string> part_kind(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  const Json* kind = member(part, "type");
  if (kind == nullptr) kind = member(part, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  std::string out = kind->get<std::string>();
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '-') {
      c = '_';
    }
  }
  return out;
}

void collect_content(const Json& value, Images images, unsigned depth, ParsedContent& out) {
  if (depth > kMaxContentDepth) return;
  if (value.is_string()) {
    out.push_text(value.get_ref<const std::string&>());
    return;
  }
  if (value.is_array()) {
    for (const auto& element : value) collect_content(element, images, depth + 1, out);
    return;
  }
  if (!value.is_object()) return;
  // An image part becomes an attachment only when images are on and decoding succeeds. Otherwise
  // "[image]" marks its place in the text.
  if (is_image_part(value)) {
    std::optional<ImageAttachment> image;
    if (images == Images::On) image = decode_image_part(value, depth);
    if (image) {
      out.push_image(std::move(*image));
    } else {
      out.push_text("[image]");
    }
    return;
  }
  const auto kind = part_kind(value);
  // An untyped object gives its "text" when that is a string, or else whatever its "content"
  // yields.
  if (!kind) {
    if (const Json* t = member(value, "text"); t != nullptr && t->is_string()) {
      out.push_text(t->get_ref<const std::string&>());
    } else if (const Json* c = member(value, "content")) {
      collect_content(*c, images, depth + 1, out);
    }
  } else if (*kind == "text" || *kind == "input_text" || *kind == "output_text") {
    // Text kinds read "text" when present, otherwise "data". Kinds not matched here add nothing.
    push_string_member(value, value.contains("text") ? "text" : "data", out);
  } else if (*kind == "content" || *kind == "part") {
    const Json* c = member(value, "content");
    if (c == nullptr) c = member(value, "data");
    if (c != nullptr) collect_content(*c, images, depth + 1, out);
  }
}

ParsedContent content_parts(const Json& value, Images images) {
  ParsedContent out;
  collect_content(value, images, 0, out);
  return out;
}

ParsedContent tool_result_parts(const Json& content, Images images) {
  ParsedContent out;
  auto add = [&](const Json& item) {
    ParsedContent part;
    collect_content(item, images, 0, part);
    // A null item, or one that gives text or images, is joined with a newline. Anything else, such
    // as the number 5, is shown as its trimmed JSON dump, "5".
    if (!part.empty() || item.is_null()) {
      out.append_with_separator(std::move(part), "\n");
      return;
    }
    const std::string json(text::trim(dump_json(item)));
    if (json.empty()) return;
    if (!out.text.empty()) out.text += '\n';
    out.text += json;
  };
  if (content.is_array()) {
    for (const auto& item : content) add(item);
  } else {
    add(content);
  }
  return out;
}

Clipped clip(std::string text, size_t limit) {
  if (text.size() <= limit) return {std::move(text), false};
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncationMarker;
  return {std::move(text), true};
}

TranscriptMessage text_msg(Role role, std::string_view text, int64_t ts) {
  TranscriptMessage msg;
  msg.role = role;
  auto clipped = clip(std::string(text::trim(text)), kMessageTextLimit);
  msg.text = std::move(clipped.text);
  msg.truncated = clipped.truncated;
  // The injected-content check sees the untrimmed text, and a timestamp is set only when positive.
  msg.kind = role == Role::User && is_injected_user_content(text) ? MessageKind::Meta : MessageKind::Text;
  if (ts > 0) msg.timestamp = ts;
  return msg;
}

TranscriptMessage content_msg(Role role, ParsedContent content, int64_t ts) {
  TranscriptMessage msg = text_msg(role, content.text, ts);
  // text_msg supplies role, kind and timestamp. The text and images are then replaced by the
  // content's own trimmed and clipped ones.
  set_message_content(msg, std::move(content), kMessageTextLimit);
  return msg;
}

TranscriptMessage compaction_notice(int64_t ts) {
  TranscriptMessage msg;
  msg.role = Role::System;
  msg.kind = MessageKind::CompactSummary;
  msg.text = "\u2500\u2500 Context compacted \u2500\u2500";
  if (ts > 0) msg.timestamp = ts;
  return msg;
}

void number_messages(std::vector<TranscriptMessage>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) messages[i].seq = static_cast<int64_t>(i);
}

void set_message_content(TranscriptMessage& msg, ParsedContent content, size_t limit) {
  const size_t front = trim_in_place(content.text);
  const size_t trimmed_len = content.text.size();
  auto clipped = clip(std::move(content.text), limit);
  const size_t kept = clipped.truncated ? clipped.text.size() - kTruncationMarker.size() : trimmed_len;
  for (auto& image : content.images) {
    // Offsets move left by the bytes trimmed from the front. An image beyond the kept text moves
    // to the very end, after any marker, and is then floored to a character start. For example, "
    // hello" with an image at 4 gives an offset of 2.
    size_t off = image.text_offset > front ? image.text_offset - front : 0;
    if (off > kept) off = clipped.text.size();
    image.text_offset = utf8::floor_boundary(clipped.text, off);
  }
  msg.text = std::move(clipped.text);
  msg.truncated = clipped.truncated;
  msg.images = std::move(content.images);
}

std::string make_preview(const Json& input) {
  std::string source;
  bool found = false;
  if (input.is_string()) {
    source = input.get<std::string>();
    found = true;
  } else if (input.is_object()) {
    // The first non-blank string among these keys, in this order, is the preview. Otherwise the
    // whole input is dumped.
    for (const char* key : {"command", "file_path", "path", "pattern", "query", "url", "description"}) {
      const Json* v = member(input, key);
      if (v == nullptr || !v->is_string() || text::trim(v->get_ref<const std::string&>()).empty()) continue;
      source = v->get<std::string>();
      found = true;
      break;
    }
  }
  if (!found) source = dump_json(input);
  return one_line(source, kPreviewMaxChars);
}

ToolCallView tool_call_view(std::string id, std::string_view name, const Json& input,
                            std::optional<std::string> output, bool is_error) {
  ToolCallView call;
  call.id = std::move(id);
  call.name = name.empty() ? "tool" : std::string(name);
  // A null input leaves `input` unset, but a preview is still made from it.
  if (!input.is_null()) call.input = clip(dump_json_pretty(input, 2), kToolTextLimit).text;
  call.input_preview = make_preview(input);
  if (output) call.output = clip(std::move(*output), kToolTextLimit).text;
  call.is_error = is_error;
  return call;
}

void append_content_to_message(TranscriptMessage& msg, ParsedContent&& content, std::string_view separator) {
  // Rebuilding a ParsedContent from the message lets the appended images shift exactly as in
  // append_with_separator.
  ParsedContent whole{std::move(msg.text), std::move(msg.images)};
  whole.append_with_separator(std::move(content), separator);
  msg.text = std::move(whole.text);
  msg.images = std::move(whole.images);
}

void append_images_to_message_end(TranscriptMessage& msg, std::vector<ImageAttachment>&& images) {
  for (auto& image : images) {
    // Each image is placed after all of the message's text.
    image.text_offset = msg.text.size();
    msg.images.push_back(std::move(image));
  }
  images.clear();
}

namespace {

// Builds the unit of one message from its text, or none when it gives no searchable row.
std::optional<IndexUnit> unit_of(const TranscriptMessage& m, std::string body) {
  if (m.kind != MessageKind::Text) return std::nullopt;
  // Tool names and previews go on their own lines so that search finds them. A body that is blank
  // after clipping gives no unit.
  for (const auto& call : m.tool_calls) {
    body += '\n';
    body += call.name;
    body += ' ';
    body += call.input_preview;
  }
  body = clip(std::move(body), kMessageTextLimit).text;
  if (text::trim(body).empty()) return std::nullopt;
  return IndexUnit{std::nullopt, m.seq, m.role, m.timestamp, std::move(body)};
}

}  // namespace

std::vector<IndexUnit> units_from_messages(const std::vector<TranscriptMessage>& messages) {
  std::vector<IndexUnit> units;
  for (const auto& m : messages) {
    if (m.kind != MessageKind::Text) continue;
    if (auto unit = unit_of(m, m.text)) units.push_back(std::move(*unit));
  }
  return units;
}

std::vector<IndexUnit> units_from_messages(std::vector<TranscriptMessage>&& messages) {
  std::vector<IndexUnit> units;
  for (auto& m : messages) {
    if (m.kind != MessageKind::Text) continue;
    // This overload moves each message's text into its unit and then empties `messages`.
    if (auto unit = unit_of(m, std::move(m.text))) units.push_back(std::move(*unit));
  }
  messages.clear();
  return units;
}

std::optional<std::string> joined_thinking(const std::vector<std::string>& pieces, size_t limit) {
  // No pieces gives none. Pieces are joined by blank lines without trimming, then clipped to
  // `limit`.
  if (pieces.empty()) return std::nullopt;
  std::string joined;
  for (const auto& piece : pieces) {
    if (!joined.empty()) joined += "\n\n";
    joined += piece;
  }
  return clip(std::move(joined), limit).text;
}

}  // namespace lirn
