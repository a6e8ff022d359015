/*
 * Folds the JSON parts of one OpenCode message into a BlockAcc, then turns the accumulator into
 * one transcript message. push_part dispatches on each part's "type": text goes to the reply
 * content, or to a side list when it comes from a synthetic part row, reasoning becomes thinking,
 * tool parts become tool calls, and image parts are appended as content. into_message is called
 * last, on an rvalue, and falls back to the synthetic text only when no ordinary text was
 * gathered. The anonymous-namespace helpers pick a tool's output text and read a string member
 * under one of two names.
 */
#include "lirn/adapters/opencode/block.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/text.hpp"

namespace lirn::opencode {
namespace {

using json::member;
using json::string_member;

// Content from each image or file part joins what is already gathered, with a blank line between.
void append_parts(ParsedContent& content, const Json& part, Images images) {
  content.append_with_separator(content_parts(part, images), "\n\n");
}

// Any exception from dump_json yields no output instead of escaping and losing the whole message.
std::optional<std::string> compact_json(const Json& value) {
  try {
    return dump_json(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tries the state's members in a fixed order and returns the first that yields text: "output",
// then a "content" array, then "result", then "error.message". A present "output" ends the search
// even when null, so {"output":null,"result":"x"} gives none. An empty-string output is dumped as
// JSON, giving the two characters "".
std::optional<std::string> tool_output(const Json& state) {
  if (const Json* out = member(state, "output")) {
    if (out->is_null()) return std::nullopt;
    if (out->is_string() && !out->get_ref<const std::string&>().empty()) return out->get<std::string>();
    return compact_json(*out);
  }
  // A content array whose items yield no text falls through to "result".
  if (const Json* content = member(state, "content"); content != nullptr && content->is_array()) {
    std::string joined = opencode_tool_output(*content);
    if (!joined.empty()) return joined;
  }
  if (const Json* result = member(state, "result"); result != nullptr && !result->is_null()) {
    if (result->is_string()) return result->get<std::string>();
    return compact_json(*result);
  }
  if (const Json* error = member(state, "error")) {
    if (const std::string* msg = string_member(*error, "message"); msg != nullptr && !msg->empty()) return *msg;
  }
  return std::nullopt;
}

// The member `first` when present, else `second`; a non-string gives none.
const std::string* first_string(const Json& obj, const char* first, const char* second) {
  // The fallback is read only when `first` is absent; a present non-string `first` gives none even
  // if `second` is a string.
  const Json* v = member(obj, first);
  if (v == nullptr) v = member(obj, second);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// A missing or non-integer "time.created" counts as 0, and any value plausible_ms does not leave
// above 0 gives none.
std::optional<int64_t> created_ms(const Json& data) {
  const auto created = json::int64_member(json::member_or_null(data, "time"), "created");
  const int64_t v = created ? plausible_ms(*created) : 0;
  return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

// Items without a string "type", text items without a string "text", and file items with no usable
// name or uri add no line. Other item types are ignored. Text "a" followed by a file named "b.txt"
// gives "a\n[file: b.txt]".
std::string opencode_tool_output(const Json& content) {
  std::vector<std::string> lines;
  for (const auto& item : content) {
    const std::string* type = string_member(item, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const std::string* t = string_member(item, "text")) lines.push_back(*t);
    } else if (*type == "file") {
      if (const std::string* name = first_string(item, "name", "uri")) lines.push_back(fmt::format("[file: {}]", *name));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Returns 1 only for a part with no string "type" or a type outside both the handled set and the
// known-ignored set. Patch, snapshot and step parts are known, so they are dropped with 0.
uint32_t BlockAcc::push_part(const Json& part, PartSource source, Images images) {
  const std::string* type = string_member(part, "type");
  if (type == nullptr) return 1;
  if (*type == "text") {
    const Json* t = member(part, "text");
    if (source == PartSource::AssistantItem && (t == nullptr || !t->is_string())) return 0;
    const std::string_view text = t != nullptr && t->is_string() ? text::trim(t->get_ref<const std::string&>()) : "";
    // Text is trimmed before it is kept, so whitespace-only text is dropped like missing text.
    if (text.empty()) return 0;
    // Only part rows can be synthetic. Their text is kept apart and shown only when the message
    // has no text of its own.
    if (source == PartSource::PartRow && json::true_member(part, "synthetic")) {
      synthetic.emplace_back(text);
    } else {
      parts.content.push_text(text);
    }
  } else if (*type == "reasoning") {
    push_reasoning(part);
  } else if (*type == "tool") {
    push_tool(part, images);
  } else if (*type == "file") {
    // A file that is not an image adds nothing, yet it is not counted as skipped.
    if (is_image_part(part)) append_parts(parts.content, part, images);
  } else if (*type == "image") {
    append_parts(parts.content, part, images);
  } else if (*type != "patch" && *type != "snapshot" && *type != "step-start" && *type != "step-finish") {
    return 1;
  }
  return 0;
}

void BlockAcc::push_reasoning(const Json& part) {
  if (const std::string* t = string_member(part, "text")) parts.add_thinking(text::trim(*t));
}

void BlockAcc::push_tool(const Json& part, Images images) {
  const Json& state = json::member_or_null(part, "state");
  const Json& input = json::member_or_null(state, "input");
  // Output starts from tool_output. A "content" member then replaces it with collect_content's
  // text, when that text is non-empty, and moves any images into the message.
  std::optional<std::string> output = tool_output(state);
  if (const Json* c = member(state, "content")) {
    ParsedContent collected;
    collect_content(*c, images, 0, collected);
    if (!collected.text.empty()) output = std::move(collected.text);
    for (auto& image : collected.images) {
      // Each image is anchored at the current end of the message text, so it sits after the text
      // gathered before this tool part.
      image.text_offset = parts.content.text.size();
      parts.content.images.push_back(std::move(image));
    }
  }
  // A missing id becomes an empty string and a missing name becomes "tool". The call is marked
  // failed only when state.status is exactly "error".
  const std::string* id = first_string(part, "callID", "id");
  const std::string* name = first_string(part, "tool", "name");
  const std::string* status = string_member(state, "status");
  parts.tool_calls.push_back(tool_call_view(id != nullptr ? *id : std::string(), name != nullptr ? *name : "tool",
                                            input, std::move(output), status != nullptr && *status == "error"));
}

std::optional<TranscriptMessage> BlockAcc::into_message(Role role, std::optional<int64_t> ts,
                                                        std::optional<std::string> model) && {
  // Synthetic text stands in only for a message without text of its own.
  const bool synthetic_text = parts.content.text.empty() && !synthetic.empty();
  // The test is taken before the text is filled, since afterwards the text is no longer empty.
  // Synthetic entries "a" and "b" become the text "a\n\nb" with kind Meta. With no synthetic text
  // and empty parts, no message is made.
  if (synthetic_text) {
    parts.content.text = fmt::format("{}", fmt::join(synthetic, "\n\n"));
  } else if (parts.empty()) {
    return std::nullopt;
  }
  parts.model = std::move(model);
  // A missing timestamp becomes 0, and the caller's role replaces whatever reply_message set.
  TranscriptMessage msg = reply_message(std::move(parts), ts.value_or(0));
  msg.role = role;
  if (synthetic_text) msg.kind = MessageKind::Meta;
  return msg;
}

}  // namespace lirn::opencode
