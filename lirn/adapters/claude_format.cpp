/*
 * Reads an assistant message's content into a ReplyParts. A plain string becomes text; in an
 * array, each part is dispatched on its "type", and parts of an unknown type are left out.
 * tool_result_content supplies the output text and images of a single tool_result part.
 */
#include "lirn/adapters/claude_format.hpp"

#include <utility>

namespace lirn {

using json::member;
using json::string_member;

void add_assistant_content(ReplyParts& reply, const Json& content, Images images, Purpose purpose) {
  if (content.is_string()) {
    reply.content.push_text(content.get_ref<const std::string&>());
    return;
  }
  if (!content.is_array()) return;
  for (const auto& part : content) {
    const std::string* type = string_member(part, "type");
    if (type != nullptr && *type == "thinking") {
      if (const std::string* t = string_member(part, "thinking")) reply.add_thinking(*t);
    } else if (type != nullptr && *type == "tool_use") {
      const std::string* name = string_member(part, "name");
      const Json& input = json::member_or_null(part, "input");
      // For indexing, only the name and a preview of the input are kept, with "tool" for a missing
      // or empty name; no id is recorded.
      if (purpose == Purpose::Index) {
        ToolCallView call;
        call.name = name != nullptr && !name->empty() ? *name : "tool";
        call.input_preview = make_preview(input);
        reply.tool_calls.push_back(std::move(call));
      } else {
        // For display, the call gets its id and input but no output and no error flag yet. Only a
        // missing name becomes "tool"; an empty name is kept.
        reply.tool_calls.push_back(tool_call_view(json::string_or_empty(part, "id"),
                                                  name != nullptr ? std::string_view(*name) : "tool", input,
                                                  std::nullopt, false));
      }
    } else if (type != nullptr && *type == "text") {
      if (const std::string* t = string_member(part, "text")) reply.content.push_text(*t);
    } else if (is_image_part(part)) {
      // Image parts join the content after a blank line.
      reply.content.append_with_separator(content_parts(part, images), "\n\n");
    }
  }
}

ParsedContent tool_result_content(const Json& part, Images images) {
  const Json* content = member(part, "content");
  return tool_result_parts(content != nullptr ? *content : Json(""), images);
}

}  // namespace lirn
