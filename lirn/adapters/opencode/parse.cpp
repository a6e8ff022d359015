/*
 * Turns one OpenCode session's stored rows into transcript messages. parse picks a reader by the
 * listed row's v2_messages flag. parse_v2_messages walks "session_message" rows in the order
 * MessageOrder probed and hands each row to a builder chosen by its type column. parse_v1_messages
 * first groups the session's "part" rows by message id, then walks "message" rows and feeds each
 * one its parts through a BlockAcc. Both readers add unreadable or unknown rows to the caller's
 * skipped counter instead of failing, and parse numbers the surviving messages before building the
 * session meta.
 */
#include "lirn/adapters/opencode/parse.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/opencode/block.hpp"
#include "lirn/adapters/opencode/rows.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/store_listing.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::opencode {
namespace {

using json::member;
using json::string_member;
using json::string_or_empty;

// Both columns as text; none when either holds another storage class.
std::optional<std::pair<std::string, std::string>> text_pair(const sql::Statement& st) {
  // A row with a non-text column is dropped by both readers without being counted as skipped.
  if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) return std::nullopt;
  return std::make_pair(utf8::to_valid(st.text_view(0)), utf8::to_valid(st.text_view(1)));
}

// Text that trims to nothing gives no message, so a system row of "  " vanishes uncounted.
std::optional<TranscriptMessage> trimmed_text_msg(Role role, const std::string& raw, std::optional<int64_t> ts,
                                                  MessageKind kind) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) return std::nullopt;
  TranscriptMessage msg = text_msg(role, text, ts.value_or(0));
  msg.kind = kind;
  return msg;
}

// The "text" field is merged with the parts of "content", or of "attachments" when there is no
// "content"; when a row has both, "content" is the one read.
std::optional<TranscriptMessage> user_message(const Json& data, std::optional<int64_t> ts, Images images) {
  const std::string raw = string_or_empty(data, "text");
  const std::string_view text = text::trim(raw);
  ParsedContent parts;
  if (const Json* c = member(data, "content")) {
    parts = content_parts(*c, images);
  } else if (const Json* a = member(data, "attachments")) {
    parts = content_parts(*a, images);
  }
  ParsedContent content;
  // Equal after trimming means the parts already hold the text. For example, text " Hello there "
  // with a part "Hello there" keeps the parts alone, so nothing is doubled.
  if (text::trim(parts.text) == text) {
    content = std::move(parts);
  } else if (!text.empty()) {
    content.push_text(text);
    content.append_with_separator(std::move(parts), "\n\n");
  } else {
    content = std::move(parts);
  }
  // With empty text and no parts, as in {"text":""}, no message is made and nothing is counted.
  if (content.empty()) return std::nullopt;
  return content_msg(Role::User, std::move(content), ts.value_or(0));
}

std::optional<TranscriptMessage> assistant_message(const Json& data, std::optional<int64_t> ts, Images images,
                                                   uint32_t& skipped) {
  std::optional<std::string> model;
  if (const Json* m = member(data, "model")) model = model_member(*m, "id");
  const Json* content = member(data, "content");
  // Non-array content, such as a plain string, yields no message and is not counted as skipped.
  if (content == nullptr || !content->is_array()) return std::nullopt;
  BlockAcc acc;
  // Each item adds push_part's own skip count. into_message may still return none, as for a
  // message holding only step-start and step-finish items.
  for (const auto& item : *content) skipped += acc.push_part(item, PartSource::AssistantItem, images);
  return std::move(acc).into_message(Role::Assistant, ts, std::move(model));
}

std::optional<TranscriptMessage> shell_message(const Json& data, std::optional<int64_t> ts) {
  const Json input = Json{{"command", string_or_empty(data, "command")}};
  std::optional<std::string> output;
  // A missing or empty output stays absent rather than becoming an empty string.
  if (const std::string* out = string_member(data, "output"); out != nullptr && !out->empty()) output = *out;
  BlockAcc acc;
  acc.parts.tool_calls.push_back(tool_call_view(string_or_empty(data, "callID"), "shell", input, std::move(output), false));
  return std::move(acc).into_message(Role::Assistant, ts, std::nullopt);
}

// A missing role, or any role other than "user" or "assistant", reads as System.
Role role_of(const Json& data) {
  const std::string* role = string_member(data, "role");
  if (role != nullptr && *role == "user") return Role::User;
  if (role != nullptr && *role == "assistant") return Role::Assistant;
  return Role::System;
}

}  // namespace

const std::string& MessageOrder::clause(sql::Connection& conn) {
  // Only the first call probes, and only on the connection it is given; later calls get the cached
  // clause even if they pass another connection.
  std::call_once(once_, [&] {
    // Some builds keep no "seq"; ordering by it would fail every session of the store.
    if (has_column(conn, "session_message", "seq")) {
      clause_ = "ORDER BY seq";
      return;
    }
    // With both fallback columns present the clause is "ORDER BY time_created, id"; with neither,
    // clause_ stays empty and no ORDER BY is added.
    std::vector<std::string> keys;
    for (const char* column : {"time_created", "id"}) {
      if (has_column(conn, "session_message", column)) keys.emplace_back(column);
    }
    if (!keys.empty()) clause_ = fmt::format("ORDER BY {}", fmt::join(keys, ", "));
  });
  return clause_;
}

std::vector<TranscriptMessage> parse_v2_messages(sql::Connection& conn, const std::string& session_id,
                                                 const std::string& order_by, Images images, uint32_t& skipped) {
  sql::Statement st = conn.prepare(
      fmt::format("SELECT type, data FROM session_message WHERE {} {}", only_session("session_id", 1, session_id), order_by));
  bind_only_session(st, 1, session_id);
  std::vector<TranscriptMessage> out;
  while (st.step()) {
    const auto row = text_pair(st);
    if (!row) continue;
    const auto data = parse_json_line(row->second);
    if (!data) {
      ++skipped;
      continue;
    }
    const std::string& type = row->first;
    const auto ts = created_ms(*data);
    std::optional<TranscriptMessage> msg;
    if (type == "user") {
      msg = user_message(*data, ts, images);
    } else if (type == "assistant") {
      msg = assistant_message(*data, ts, images, skipped);
    } else if (type == "system") {
      msg = trimmed_text_msg(Role::System, string_or_empty(*data, "text"), ts, MessageKind::Meta);
    } else if (type == "synthetic") {
      msg = trimmed_text_msg(Role::User, string_or_empty(*data, "text"), ts, MessageKind::Meta);
    } else if (type == "compaction") {
      msg = trimmed_text_msg(Role::System, string_or_empty(*data, "summary"), ts, MessageKind::CompactSummary);
    } else if (type == "shell") {
      msg = shell_message(*data, ts);
    } else if (type != "agent-switched" && type != "model-switched") {
      ++skipped;
    }
    if (msg) out.push_back(std::move(*msg));
  }
  return out;
}

std::vector<TranscriptMessage> parse_v1_messages(sql::Connection& conn, const std::string& session_id,
                                                 Images images, uint32_t& skipped) {
  // The query sorts parts by message_id and then id, so each message's vector is already in
  // part-id order.
  std::map<std::string, std::vector<Json>> parts_by_message;
  {
    sql::Statement st = conn.prepare("SELECT message_id, data FROM part WHERE " + only_session("session_id", 1, session_id) +
                                     " ORDER BY message_id, id");
    bind_only_session(st, 1, session_id);
    while (st.step()) {
      const auto row = text_pair(st);
      if (!row) continue;
      auto data = parse_json_line(row->second);
      // A part whose data is not JSON is dropped here without being counted.
      if (data) parts_by_message[row->first].push_back(std::move(*data));
    }
  }
  sql::Statement st = conn.prepare("SELECT id, data FROM message WHERE " + only_session("session_id", 1, session_id) +
                                   " ORDER BY time_created, id");
  bind_only_session(st, 1, session_id);
  std::vector<TranscriptMessage> out;
  while (st.step()) {
    const auto row = text_pair(st);
    if (!row) continue;
    const auto data = parse_json_line(row->second);
    if (!data) {
      ++skipped;
      continue;
    }
    BlockAcc acc;
    if (auto it = parts_by_message.find(row->first); it != parts_by_message.end()) {
      // Moving the parts out and erasing the entry uses each message's parts once. Parts whose
      // message id has no message row, such as an orphan, are never read or counted.
      const std::vector<Json> parts = std::move(it->second);
      parts_by_message.erase(it);
      for (const auto& part : parts) skipped += acc.push_part(part, PartSource::PartRow, images);
    }
    if (auto msg = std::move(acc).into_message(role_of(*data), created_ms(*data), std::nullopt)) {
      out.push_back(std::move(*msg));
    }
  }
  return out;
}

ParsedOc parse(sql::Connection& conn, const std::string& db_path, MessageOrder& order, const SessionFileRef& ref,
               const OcRow& row, Images images) {
  // The scope lives until parse returns, so it covers whichever reader runs.
  const ImageBudgetScope budget(images);
  ParsedOc out;
  // The order clause is probed only when a session_message session is read.
  out.messages = row.v2_messages ? parse_v2_messages(conn, row.id, order.clause(conn), images, out.skipped)
                                 : parse_v1_messages(conn, row.id, images, out.skipped);
  // Numbering runs after dropped rows are gone, so seq values run from 0 to n-1 without gaps.
  number_messages(out.messages);
  out.meta = build_meta(ref, row, db_path, text_message_count(out.messages));
  return out;
}

}  // namespace lirn::opencode
