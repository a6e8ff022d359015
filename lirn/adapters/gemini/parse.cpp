#include "lirn/adapters/gemini/parse.hpp"

#include <utility>

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::gemini {
namespace {

using json::member;
using json::string_member;

const Json kNull = nullptr;

// Turns one element of the message list into a message; none when it is dropped.
std::optional<TranscriptMessage> element_message(const Json& element, Images images, GeminiParse& out) {
  const std::string* type = string_member(element, "type");
  if (type == nullptr) {
    ++out.skipped;
    return std::nullopt;
  }
  const Role role = *type == "user" ? Role::User : Role::Assistant;
  const Json* content = member(element, "content");
  ParsedContent gathered = content_parts(content != nullptr ? *content : kNull, images);
  if (gathered.empty()) return std::nullopt;
  const std::string* stamp = string_member(element, "timestamp");
  const int64_t ts = stamp != nullptr ? iso_ms(*stamp) : 0;
  if (ts > 0) {
    if (out.start == 0) out.start = ts;
    if (ts > out.last) out.last = ts;
  }
  TranscriptMessage msg = text_msg(role, gathered.text, ts);
  // Takes the text once more so that image offsets follow the trim and the clip.
  set_message_content(msg, std::move(gathered), kMessageTextLimit);
  return msg;
}

}  // namespace

GeminiParse parse_gemini_jsonl(const std::string& path, Images images) {
  JsonlReader reader(path);
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  GeminiParse out;
  std::optional<Json> message_list;
  Json rec;
  while (reader.next(rec)) {
    if (rec.is_object() && rec.contains("$set")) {
      Json& set = rec["$set"];
      if (set.is_object()) {
        if (const auto it = set.find("messages"); it != set.end() && it->is_array()) message_list = std::move(*it);
      }
      continue;
    }
    if (const std::string* id = string_member(rec, "sessionId")) {
      out.session_id = *id;
      if (const std::string* s = string_member(rec, "startTime")) out.start = iso_ms(*s);
      if (const std::string* s = string_member(rec, "lastUpdated")) out.last = iso_ms(*s);
      continue;
    }
    ++out.skipped;
  }
  out.skipped += reader.skipped();
  if (message_list) {
    for (const Json& element : *message_list) {
      if (auto msg = element_message(element, images, out)) out.messages.push_back(std::move(*msg));
    }
  }
  for (size_t i = 0; i < out.messages.size(); ++i) out.messages[i].seq = static_cast<int64_t>(i);
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const GeminiParse& parse, const std::string& cwd) {
  SessionMeta meta;
  // An empty header id would merge unrelated files under one key: the file names it.
  meta.native_id = parse.session_id && !parse.session_id->empty() ? *parse.session_id : ref.native_id;
  meta.key = session_key(AgentId::Gemini, "", meta.native_id);
  meta.agent = AgentId::Gemini;
  meta.title = title_from_messages(parse.messages).value_or("Untitled");
  meta.project_path = cwd;
  meta.project_name = project_name_of(cwd);
  meta.created_at = parse.start > 0 ? parse.start : ref.mtime_ms;
  meta.updated_at = parse.last > 0 ? parse.last : ref.mtime_ms;
  for (const auto& m : parse.messages) {
    if (m.kind == MessageKind::Text) ++meta.message_count;
  }
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

std::map<std::string, std::string> project_dirs_from_json(std::string_view text) {
  std::map<std::string, std::string> dirs;
  const auto doc = parse_json_line(text);
  if (!doc) return dirs;
  const Json* projects = member(*doc, "projects");
  if (projects == nullptr || !projects->is_object()) return dirs;
  // Members come in key order, so of two directories sharing a folder the later key wins.
  for (const auto& [cwd, folder] : projects->items()) {
    if (folder.is_string()) dirs[folder.get<std::string>()] = cwd;
  }
  return dirs;
}

}  // namespace lirn::gemini
