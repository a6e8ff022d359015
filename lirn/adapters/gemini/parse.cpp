#include "lirn/adapters/gemini/parse.hpp"

#include <chrono>
#include <unordered_map>
#include <utility>

#include "lirn/adapters/gemini/replay.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/json_repair.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/json.hpp"

namespace lirn::gemini {
namespace {

using json::member;
using json::string_member;

// A session time from an RFC 3339 text; 0 when it does not parse or is implausible.
int64_t session_time(const std::string& text) {
  const int64_t ms = iso_ms(text);
  return plausible_ms(ms);
}

// Which form the file is written in: the older one keeps its whole message list in
// "$set" lines and reads every message but the user's as the assistant's.
enum class Form { SetList, Appended };

// The output of one tool call: what the model was given back, else what was shown.
std::optional<std::string> tool_output(const Json& call) {
  ParsedContent out;
  if (const Json* result = member(call, "result"); result != nullptr && result->is_array()) {
    for (const auto& part : *result) {
      const Json* response = json::member_at(part, {"functionResponse", "response"});
      if (response == nullptr) {
        collect_content(part, Images::Off, 0, out);
      } else if (const std::string* output = string_member(*response, "output")) {
        out.push_text(*output);
      } else if (const std::string* error = string_member(*response, "error")) {
        out.push_text(*error);
      }
    }
  }
  if (out.text.empty()) {
    if (const std::string* shown = string_member(call, "resultDisplay")) out.push_text(*shown);
  }
  if (out.text.empty()) return std::nullopt;
  return std::move(out.text);
}

std::vector<ToolCallView> tool_calls(const Json& record) {
  std::vector<ToolCallView> calls;
  const Json* list = member(record, "toolCalls");
  if (list == nullptr || !list->is_array()) return calls;
  for (const auto& call : *list) {
    if (!call.is_object()) continue;
    const std::string* status = string_member(call, "status");
    calls.push_back(tool_call_view(json::string_or_empty(call, "id"), json::string_or_empty(call, "name"),
                                   json::member_or_null(call, "args"), tool_output(call),
                                   status != nullptr && *status == "error"));
  }
  return calls;
}

std::optional<std::string> thoughts(const Json& record) {
  const Json* list = member(record, "thoughts");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const auto& thought : *list) {
    ParsedContent piece;
    if (const std::string* subject = string_member(thought, "subject")) piece.push_text(*subject);
    if (const std::string* description = string_member(thought, "description")) piece.push_text(*description);
    if (!piece.text.empty()) pieces.push_back(std::move(piece.text));
  }
  return joined_thinking(pieces, kToolTextLimit);
}

class Replay {
 public:
  Replay(Images images, const MendedStrings& mended) : images_(images), mended_(mended) {}

  void record(Json& rec);
  GeminiParse finish(uint32_t reader_skipped);

 private:
  void set_line(Json& set);
  // A header, or a "$set" of metadata in the appended form: the keys Gemini CLI merges.
  void metadata(const Json& fields, GeminiParse& into, StatedFact& summary);
  std::optional<TranscriptMessage> message(const Json& record);

  Images images_;
  const MendedStrings& mended_;  // of the records read so far
  Form form_ = Form::SetList;
  MessageList list_;
  bool last_set_list_empty_ = false;
  // The latest tokens of every message id seen, a rewound one too: it was spent.
  std::unordered_map<std::string, int64_t> tokens_by_id_;
  GeminiParse out_;   // the headers' metadata
  GeminiParse sets_;  // the "$set" metadata, used in the appended form
  StatedFact summary_{StatedFact::Pick::Last};      // of the headers
  StatedFact set_summary_{StatedFact::Pick::Last};  // of the "$set" lines
};

void Replay::record(Json& rec) {
  if (!rec.is_object()) {
    ++out_.skipped;
    return;
  }
  if (const auto set = rec.find("$set"); set != rec.end()) {
    set_line(*set);
    return;
  }
  if (const auto rewind = rec.find("$rewindTo"); rewind != rec.end()) {
    if (!rewind->is_string()) {
      ++out_.skipped;
      return;
    }
    form_ = Form::Appended;
    list_.rewind_to(rewind->get_ref<const std::string&>());
    return;
  }
  if (string_member(rec, "sessionId") != nullptr) {
    metadata(rec, out_, summary_);
    return;
  }
  if (const std::string* id = string_member(rec, "id")) {
    form_ = Form::Appended;
    std::string key = *id;
    tokens_by_id_[key] = message_tokens(rec);
    list_.upsert(std::move(key), std::move(rec));
    return;
  }
  ++out_.skipped;
}

void Replay::set_line(Json& set) {
  if (!set.is_object()) return;
  metadata(set, sets_, set_summary_);
  const auto messages = set.find("messages");
  if (messages == set.end() || !messages->is_array()) return;
  last_set_list_empty_ = messages->empty();
  if (messages->empty()) return;
  for (const auto& record : *messages) {
    if (const std::string* id = string_member(record, "id")) tokens_by_id_[*id] = message_tokens(record);
  }
  list_.replace(std::move(messages->get_ref<Json::array_t&>()));
}

void Replay::metadata(const Json& fields, GeminiParse& into, StatedFact& summary) {
  // An id the mend rewrote would name the session by bytes it does not hold (and two
  // sessions alike), and a time it rewrote reads as no time: neither replaces one read.
  if (const std::string* id = string_member(fields, "sessionId"); id != nullptr && !mended_.contains(*id)) {
    into.session_id = *id;
  }
  if (const std::string* s = string_member(fields, "startTime"); s != nullptr && !mended_.contains(*s)) {
    into.start = session_time(*s);
  }
  if (const std::string* s = string_member(fields, "lastUpdated"); s != nullptr && !mended_.contains(*s)) {
    into.last = session_time(*s);
  }
  if (auto text = json::trimmed_member(fields, "summary")) summary.state(std::move(*text), mended_.member(fields, "summary"));
}

std::optional<TranscriptMessage> Replay::message(const Json& record) {
  const std::string* type = string_member(record, "type");
  if (type == nullptr) {
    ++out_.skipped;
    return std::nullopt;
  }
  const bool appended = form_ == Form::Appended;
  const bool notice = appended && (*type == "info" || *type == "error" || *type == "warning");
  const Role role = *type == "user" ? Role::User : notice ? Role::System : Role::Assistant;
  ParsedContent gathered = content_parts(json::member_or_null(record, "content"), images_);
  TranscriptMessage msg;
  if (appended && *type == "gemini") {
    msg.tool_calls = tool_calls(record);
    msg.thinking = thoughts(record);
    msg.model = model_member(record, "model");
  }
  if (gathered.empty() && msg.tool_calls.empty() && !msg.thinking) return std::nullopt;
  // A stamp no record can carry dates neither the session nor the message.
  const int64_t ts = iso_member(record, "timestamp");
  widen_span(out_.start, out_.last, ts);
  msg.role = role;
  if (notice || (role == Role::User && is_injected_user_content(gathered.text))) msg.kind = MessageKind::Meta;
  if (ts > 0) msg.timestamp = ts;
  set_message_content(msg, std::move(gathered), kMessageTextLimit);
  return msg;
}

GeminiParse Replay::finish(uint32_t reader_skipped) {
  if (form_ == Form::Appended) {
    if (sets_.session_id) out_.session_id = sets_.session_id;
    if (sets_.start != 0) out_.start = sets_.start;
    if (sets_.last != 0) out_.last = sets_.last;
    summary_.add(set_summary_);
    out_.summary = summary_.value();
    for (const auto& [id, t] : tokens_by_id_) out_.tokens = saturating_add(out_.tokens, t);
  } else {
    // The older form knows no stored title.
    out_.summary.reset();
    // There the last message list counts, even an empty one.
    if (last_set_list_empty_) list_.replace({});
  }
  StatedFact model(StatedFact::Pick::Last);
  for (const Json& record : list_.records()) {
    auto msg = message(record);
    if (!msg) continue;
    if (msg->model) model.state(*msg->model, mended_.member(record, "model"));
    out_.messages.push_back(std::move(*msg));
  }
  number_messages(out_.messages);
  out_.model = model.value();
  out_.skipped += reader_skipped;
  return std::move(out_);
}

}  // namespace

GeminiParse parse_gemini_jsonl(const std::string& path, Images images) {
  JsonlReader reader(path);
  const ImageBudgetScope budget(images);
  Replay replay(images, reader.mended());
  return read_records(reader, replay);
}

SessionMeta build_meta(const SessionFileRef& ref, const GeminiParse& parse, const std::string& cwd) {
  // An empty header id would merge unrelated files under one key: the file names it.
  SessionMeta meta = session_meta_of(
      AgentId::Gemini, ref, parse.session_id && !parse.session_id->empty() ? *parse.session_id : ref.native_id,
      parse.messages);
  meta.title = parse.summary ? *parse.summary : title_from_messages(parse.messages).value_or("Untitled");
  set_project(meta, cwd);
  meta.model = parse.model;
  if (parse.tokens > 0) meta.tokens_used = parse.tokens;
  set_times(meta, ref, parse.start, parse.last, parse.messages);
  return meta;
}

std::map<std::string, std::string> project_dirs_from_json(std::string_view text) {
  std::map<std::string, std::string> dirs;
  MendedStrings mended;
  const auto doc = parse_json_line(text, &mended);
  if (!doc) return dirs;
  const Json* projects = member(*doc, "projects");
  if (projects == nullptr || !projects->is_object()) return dirs;
  // Members come in key order, so of two directories sharing a folder the later key wins.
  // A folder name the mend rewrote names no folder as written: no session is found by it.
  for (const auto& [cwd, folder] : projects->items()) {
    if (folder.is_string() && !mended.contains(folder.get_ref<const std::string&>())) {
      dirs[folder.get<std::string>()] = cwd;
    }
  }
  return dirs;
}

}  // namespace lirn::gemini
