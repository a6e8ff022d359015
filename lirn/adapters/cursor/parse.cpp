/*
 * Parses one Cursor JSONL transcript into numbered messages, plus the span of user-tagged times
 * and a count of records it could not use. Parser takes one JSON record at a time: user records
 * become messages at once, while assistant records gather into a StreamedReply. That reply is
 * closed by a "turn_ended" record, by the next user record, or by finish. finish must come last:
 * it closes any open reply, numbers the messages and adds the count of lines the reader itself
 * skipped. build_meta then derives metadata from the result and the file's location.
 */
#include "lirn/adapters/cursor/parse.hpp"

#include <utility>

#include "lirn/adapters/cursor/slug.hpp"
#include "lirn/adapters/cursor/time_tag.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::cursor {
namespace {

using json::member;
using json::string_member;

constexpr std::string_view kBlankLine = "\n\n";

class Parser {
 public:
  explicit Parser(Images images) : images_(images) {}

  void record(const Json& rec);
  CursorParse finish(uint32_t skipped);

 private:
  void user(const Json& parts);
  void assistant(const Json& parts);
  void flush_assistant();

  Images images_;
  CursorParse out_;
  // Cursor splits one reply over several records, with no id to tell replies apart.
  StreamedReply reply_;
};

const Json& parts_of(const Json& rec) {
  // A missing message, missing content or non-array content all yield the shared null value, and
  // callers add nothing for it.
  const Json* content = json::member_at(rec, {"message", "content"});
  return content != nullptr && content->is_array() ? *content : json::null_value();
}

void Parser::record(const Json& rec) {
  const Json* role = member(rec, "role");
  // A record without a string role is read by its type, so {"role":3,"type":"turn_ended"} still
  // ends a turn.
  if (role == nullptr || !role->is_string()) {
    const std::string* type = string_member(rec, "type");
    if (type != nullptr && *type == "turn_ended") {
      flush_assistant();
    } else {
      ++out_.skipped;
    }
    return;
  }
  const auto& name = role->get_ref<const std::string&>();
  if (name == "user") {
    // A user record closes any open reply, even when it adds no message itself.
    user(parts_of(rec));
  } else if (name == "assistant") {
    assistant(parts_of(rec));
  } else {
    ++out_.skipped;
  }
}

void Parser::user(const Json& parts) {
  flush_assistant();
  ParsedContent gathered;
  // The value 0 means no time; the tests expect such messages to have no timestamp.
  int64_t ts = 0;
  if (parts.is_array()) {
    for (const auto& part : parts) {
      const std::string* type = string_member(part, "type");
      if (type != nullptr && *type == "text") {
        const std::string* text = string_member(part, "text");
        if (text == nullptr) continue;
        // An implausible tag counts as none, like one that does not read.
        if (const auto tag_time = time_tag_ms(*text); tag_time && plausible_ms(*tag_time) > 0) ts = *tag_time;
        const auto query = extract_tag(*text, "user_query");
        // Only the first user_query is taken and the text around it is dropped; untagged text goes
        // in whole, tags and all.
        gathered.push_text(query ? *query : std::string_view(*text));
      } else if (is_image_part(part)) {
        gathered.append_with_separator(content_parts(part, images_), kBlankLine);
      }
    }
  }
  // An empty record adds no message and does not widen the time span.
  if (gathered.empty()) return;
  // With records tagged 09:50 and later 15:14 UTC, created ends at 09:50 and updated at 15:14.
  widen_span(out_.created, out_.updated, ts);
  out_.messages.push_back(content_msg(Role::User, std::move(gathered), ts));
}

void Parser::assistant(const Json& parts) {
  // Cursor gives no reply ids, so every assistant record joins the open reply. The reply is opened
  // even when the record has no parts; if it holds nothing, close drops it.
  if (!reply_.continues(std::nullopt)) reply_.open(std::nullopt, 0);
  if (!parts.is_array()) return;
  auto& p = reply_.parts();
  for (const auto& part : parts) {
    const std::string* type = string_member(part, "type");
    if (type != nullptr && *type == "text") {
      if (const std::string* text = string_member(part, "text")) p.content.push_text(*text);
    } else if (type != nullptr && *type == "tool_use") {
      // The tool call gets an empty id and no output. A name that is not a string becomes empty,
      // and a missing input becomes null.
      p.tool_calls.push_back(tool_call_view("", json::string_or_empty(part, "name"), json::member_or_null(part, "input"),
                                            std::nullopt, false));
    } else if (is_image_part(part)) {
      p.content.append_with_separator(content_parts(part, images_), kBlankLine);
    }
  }
}

void Parser::flush_assistant() {
  if (auto msg = reply_.close()) out_.messages.push_back(std::move(*msg));
}

CursorParse Parser::finish(uint32_t skipped) {
  // The last reply must be closed before numbering, so that it gets a sequence number too.
  flush_assistant();
  number_messages(out_.messages);
  out_.skipped += skipped;
  return std::move(out_);
}

}  // namespace

CursorParse parse_cursor_jsonl(const std::string& path, Images images) {
  JsonlReader reader(path);
  // The budget is armed before parsing, so every image in the file counts against it.
  const ImageBudgetScope budget(images);
  Parser parser(images);
  return read_records(reader, parser);
}

SessionMeta build_meta(const SessionFileRef& ref, const CursorParse& parse) {
  SessionMeta meta = session_meta_of(AgentId::Cursor, ref, ref.native_id, parse.messages);
  // The title comes from the messages alone, as nothing in the file names the session.
  meta.title = session_title("", parse.messages);
  set_project(meta, project_path_of(ref.path));
  // When the parse found no times, set_times falls back to the file itself; the adapter tests
  // expect the file's mtime.
  set_times(meta, ref, parse.created, parse.updated, parse.messages);
  return meta;
}

}  // namespace lirn::cursor
