#pragma once

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/util/json.hpp"

// The message content Claude Code writes and Qoder CLI writes the same way: a string, or
// an array of "text", "thinking", "tool_use", "tool_result" and image parts.
namespace lirn {

// Adds an assistant message's content to `reply`: text and images to its content,
// non-blank "thinking" parts as they are, "tool_use" parts as calls. For indexing, a
// call keeps only its name and input preview.
void add_assistant_content(ReplyParts& reply, const Json& content, Images images, Purpose purpose);

// The text and images of a user message's content; every "tool_result" part goes to
// `on_result`, in order.
template <class OnResult>
ParsedContent user_content(const Json& content, Images images, OnResult&& on_result) {
  ParsedContent out;
  if (content.is_string()) {
    out.push_text(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const auto& part : content) {
      const std::string* type = json::string_member(part, "type");
      if (type != nullptr && *type == "tool_result") {
        on_result(part);
      } else if (type != nullptr && *type == "text") {
        if (const std::string* t = json::string_member(part, "text")) out.push_text(*t);
      } else if (is_image_part(part)) {
        out.append_with_separator(content_parts(part, images), "\n\n");
      }
    }
  }
  return out;
}

// The output of a "tool_result" part: its "content" as tool_result_parts reads it, an
// empty JSON string standing in for a missing one.
ParsedContent tool_result_content(const Json& part, Images images);

}  // namespace lirn
