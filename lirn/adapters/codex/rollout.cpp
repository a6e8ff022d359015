/*
 * Parses a Codex rollout, plain or zstd-compressed JSONL, into a transcript plus session facts.
 * RolloutParser takes one record at a time. response_item records build the main message list,
 * with tool outputs matched to their calls by call id. event_msg records build a fallback list and
 * also carry finished reviews and token totals. session_meta and turn_context give folder, source,
 * branch and model. finish keeps the main list unless nothing in it shows, in which case the
 * fallback list takes its place.
 */
#include "lirn/adapters/codex/rollout.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/codex/layout.hpp"
#include "lirn/adapters/codex/review.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/pruned_json.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/adapters/zstd_source.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"

namespace lirn::codex {
namespace {

using json::member;
using json::string_member;

constexpr std::string_view kBlankLine = "\n\n";

// A message whose text (and images) are clipped at the message limit.
TranscriptMessage make_message(Role role, MessageKind kind, std::string text, std::vector<ImageAttachment> images,
                               int64_t ts) {
  TranscriptMessage msg;
  msg.role = role;
  msg.kind = kind;
  set_message_content(msg, ParsedContent{std::move(text), std::move(images)}, kMessageTextLimit);
  // A stamp of zero or less leaves the message undated.
  if (ts > 0) msg.timestamp = ts;
  return msg;
}

// Holds state across records, so records must be fed in file order and finish called once at the
// end.
class RolloutParser {
 public:
  RolloutParser(Images images, const MendedStrings& mended) : images_(images), mended_(mended) {}

  void record(const Json& rec);
  CodexParse finish(uint32_t reader_skipped);

 private:
  std::vector<TranscriptMessage>& main() { return out_.messages; }
  void response_item(const Json& payload, int64_t ts);
  void message(const Json& payload, int64_t ts);
  void reasoning(const Json& payload, int64_t ts);
  void tool_call(const Json& payload, int64_t ts);
  void tool_output(const Json& payload);
  void event(const Json& payload, int64_t ts);
  void review_finished(const Json& item, int64_t ts);
  void session_meta(const Json& payload);
  void turn_context(const Json& payload);

  Images images_;
  const MendedStrings& mended_;  // of the records read so far
  CodexParse out_;  // its messages are the main list
  // Messages from event_msg records; used only when the main list shows nothing.
  std::vector<TranscriptMessage> fallback_;
  // Maps a call id to the message and call slot that hold it, so a later output reaches its call.
  ToolCallIndex calls_;
  // Index in the main list of a message made from review results, waiting for the rendered review
  // to replace it.
  std::optional<size_t> pending_review_;
  // Only the first session header is read.
  bool saw_session_meta_ = false;
  // The session's folder: the session header's, else the first a turn names.
  StatedFact meta_cwd_{StatedFact::Pick::First};
  StatedFact turn_cwd_{StatedFact::Pick::First};
  // The last model a turn states wins, unlike the folder facts.
  StatedFact model_{StatedFact::Pick::Last};
};

void RolloutParser::record(const Json& rec) {
  // A stamp no record can carry dates neither the session nor the record's messages.
  const int64_t ts = time_member(rec, "timestamp");
  // Every record's stamp widens the session span, whatever its type.
  widen_span(out_.created, out_.updated, ts);
  const std::string* type_ptr = string_member(rec, "type");
  const std::string_view type = type_ptr != nullptr ? std::string_view(*type_ptr) : std::string_view();
  const Json* payload = member(rec, "payload");
  // A null payload counts as absent, so the record is skipped below.
  if (payload != nullptr && payload->is_null()) payload = nullptr;

  // World-state records are dropped without counting as skipped.
  if (type == "world_state") return;
  if (type == "compacted") {
    // A compaction adds a notice only when it has a payload, and never counts as skipped.
    if (payload != nullptr) main().push_back(compaction_notice(ts));
    return;
  }
  const bool known = type == "response_item" || type == "event_msg" || type == "session_meta" || type == "turn_context";
  // Unknown types and known types without a payload are counted in skipped.
  if (!known || payload == nullptr) {
    ++out_.skipped;
    return;
  }
  if (type == "response_item") {
    response_item(*payload, ts);
  } else if (type == "event_msg") {
    event(*payload, ts);
  } else if (type == "session_meta") {
    session_meta(*payload);
  } else {
    turn_context(*payload);
  }
}

void RolloutParser::response_item(const Json& payload, int64_t ts) {
  const std::string* type = string_member(payload, "type");
  // Items with no type, or a type not listed below, are ignored without being counted.
  if (type == nullptr) return;
  if (*type == "message") {
    message(payload, ts);
  } else if (*type == "reasoning") {
    reasoning(payload, ts);
  } else if (*type == "function_call" || *type == "custom_tool_call" || *type == "local_shell_call") {
    tool_call(payload, ts);
  } else if (*type == "function_call_output" || *type == "custom_tool_call_output") {
    tool_output(payload);
  }
}

void RolloutParser::message(const Json& payload, int64_t ts) {
  // A missing role gives "", which falls to the system branch below.
  const std::string role = json::string_or_empty(payload, "role");
  const Json* content = member(payload, "content");
  ParsedContent joined;
  const auto gather = [&](const Json& part) {
    ParsedContent piece;
    collect_content(part, images_, 0, piece);
    // Parts arrive trimmed; only a user's text changes here.
    if (role == "user") {
      std::string cleaned = clean_user_text(piece.text);
      if (cleaned != piece.text) {
        // Cleaning may shorten the text, so image offsets are clamped: offset 40 in text cleaned
        // to 30 bytes becomes 30.
        for (auto& image : piece.images) image.text_offset = std::min(image.text_offset, cleaned.size());
        piece.text = std::move(cleaned);
      }
    }
    joined.append_with_separator(std::move(piece), kBlankLine);
  };
  if (content != nullptr && content->is_array()) {
    for (const auto& part : *content) gather(part);
  } else {
    // Non-array content is gathered as one part, and absent content as null.
    gather(content != nullptr ? *content : json::null_value());
  }
  if (joined.empty()) return;

  if (role == "assistant") {
    // Assistant text that parses as a review object is shown as its Markdown.
    std::string text = format_review_json(joined.text).value_or(std::move(joined.text));
    main().push_back(make_message(Role::Assistant, MessageKind::Text, std::move(text), std::move(joined.images), ts));
  } else if (role == "user") {
    if (auto results = review_results_from_user_action(joined.text)) {
      // The index is taken before the push, so it points at the message pushed next.
      pending_review_ = main().size();
      main().push_back(
          make_message(Role::Assistant, MessageKind::Text, std::move(*results), std::move(joined.images), ts));
      return;
    }
    const MessageKind kind = is_injected_user_content(joined.text) ? MessageKind::Meta : MessageKind::Text;
    main().push_back(make_message(Role::User, kind, std::move(joined.text), std::move(joined.images), ts));
  } else {
    // System, developer and role-less messages become system meta messages.
    main().push_back(
        make_message(Role::System, MessageKind::Meta, std::move(joined.text), std::move(joined.images), ts));
  }
}

void RolloutParser::reasoning(const Json& payload, int64_t ts) {
  const Json* summary = member(payload, "summary");
  // Summary entries without a "text" string are skipped, and the rest are joined with blank lines.
  if (summary == nullptr || !summary->is_array()) return;
  std::string joined;
  bool any = false;
  for (const auto& element : *summary) {
    const std::string* t = string_member(element, "text");
    if (t == nullptr) continue;
    if (any) joined += kBlankLine;
    joined += *t;
    any = true;
  }
  if (!any) return;
  std::string thinking = clip(std::move(joined), kToolTextLimit).text;
  // Thinking joins the last message only when that message is an assistant message with empty text
  // and no thinking yet, such as one made to hold tool calls. Otherwise it gets a message of its
  // own.
  if (!main().empty()) {
    auto& last = main().back();
    if (last.role == Role::Assistant && last.text.empty() && !last.thinking) {
      last.thinking = std::move(thinking);
      return;
    }
  }
  TranscriptMessage msg = make_message(Role::Assistant, MessageKind::Text, "", {}, ts);
  msg.thinking = std::move(thinking);
  main().push_back(std::move(msg));
}

void RolloutParser::tool_call(const Json& payload, int64_t ts) {
  ToolCallView call;
  // A present "call_id" is used even when it is not a string, which leaves the id empty. "id" is
  // read only when "call_id" is missing.
  if (const Json* call_id = member(payload, "call_id")) {
    if (call_id->is_string()) call.id = call_id->get<std::string>();
  } else if (const std::string* id = string_member(payload, "id")) {
    call.id = *id;
  }
  const std::string* name = string_member(payload, "name");
  // A call without a name, as a local shell call may be, is shown as "exec".
  call.name = name != nullptr ? *name : "exec";

  std::string arguments;
  if (const std::string* a = string_member(payload, "arguments")) {
    arguments = *a;
  } else if (const std::string* input = string_member(payload, "input")) {
    arguments = *input;
  } else if (const Json* action = member(payload, "action")) {
    arguments = dump_json(*action);
  }
  // Arguments that parse as JSON are previewed as that value; otherwise the raw text is previewed
  // as one JSON string.
  if (const auto parsed = parse_json_line(arguments)) {
    call.input_preview = make_preview(*parsed);
  } else {
    call.input_preview = make_preview(Json(arguments));
  }
  if (!arguments.empty()) call.input = clip(std::move(arguments), kToolTextLimit).text;

  // Consecutive calls share one assistant text message; a new holder starts when the last message
  // is not one.
  if (main().empty() || main().back().role != Role::Assistant || main().back().kind != MessageKind::Text) {
    main().push_back(make_message(Role::Assistant, MessageKind::Text, "", {}, ts));
  }
  auto& holder = main().back();
  holder.tool_calls.push_back(std::move(call));
  // The call is indexed by its message and slot, which later moves such as review replacement must
  // keep valid.
  calls_.add(main().size() - 1, holder, holder.tool_calls.size() - 1);
}

void RolloutParser::tool_output(const Json& payload) {
  const auto at = calls_.find(json::string_or_empty(payload, "call_id"));
  // An output whose call id was never indexed is dropped.
  if (!at) return;
  const Json& value = json::member_or_null(payload, "output");
  const Json* content = member(value, "content");
  // A "content" member of the output is used when present, else the whole output value.
  ParsedContent result = tool_result_parts(content != nullptr ? *content : value, images_);
  auto& holder = main()[at->message];
  holder.tool_calls[at->call].output = clip(std::move(result.text), kToolTextLimit).text;
  // Output images go to the end of the message that holds the call.
  append_images_to_message_end(holder, std::move(result.images));
}

void RolloutParser::event(const Json& payload, int64_t ts) {
  const std::string* type = string_member(payload, "type");
  if (type == nullptr) return;
  if (*type == "user_message") {
    const std::string* text = string_member(payload, "message");
    if (text == nullptr) return;
    std::string cleaned = clean_user_text(*text);
    if (cleaned.empty()) return;
    if (auto results = review_results_from_user_action(cleaned)) {
      // Review results seen as a user message are shown as the assistant's answer.
      fallback_.push_back(make_message(Role::Assistant, MessageKind::Text, std::move(*results), {}, ts));
      return;
    }
    const MessageKind kind = is_injected_user_content(cleaned) ? MessageKind::Meta : MessageKind::Text;
    fallback_.push_back(make_message(Role::User, kind, std::move(cleaned), {}, ts));
  } else if (*type == "agent_message") {
    const std::string* text = string_member(payload, "message");
    if (text == nullptr) return;
    const std::string_view trimmed = text::trim(*text);
    if (trimmed.empty()) return;
    std::string shown = format_review_json(trimmed).value_or(std::string(trimmed));
    fallback_.push_back(make_message(Role::Assistant, MessageKind::Text, std::move(shown), {}, ts));
  } else if (*type == "item_completed") {
    if (const Json* item = member(payload, "item")) review_finished(*item, ts);
  } else if (*type == "token_count") {
    // The chained lookups give null for any missing level, so a record without totals leaves
    // tokens as they were. Each later total overwrites the earlier one.
    const Json& usage = json::member_or_null(json::member_or_null(payload, "info"), "total_token_usage");
    if (const auto total = count_member(usage, "total_tokens")) out_.tokens = *total;
  }
}

void RolloutParser::review_finished(const Json& item, int64_t ts) {
  const std::string* type = string_member(item, "type");
  const Json* review = member(item, "review_output");
  // Only an exited-review item that carries a review object is rendered.
  if (type == nullptr || *type != "ExitedReviewMode" || review == nullptr) return;
  auto rendered = format_review_output(*review);
  if (!rendered) return;
  TranscriptMessage msg = make_message(Role::Assistant, MessageKind::Text, std::move(*rendered), {}, ts);
  // The pending index is cleared whatever happens next, so each review-results message can be
  // replaced at most once.
  const std::optional<size_t> pending = std::exchange(pending_review_, std::nullopt);
  // Replacement needs the pending message to still be last: with pending 5, the main list must
  // hold exactly 6 messages.
  if (pending && *pending + 1 == main().size()) {
    // Calls made since the review results arrived keep their place (and their index);
    // the images stay too, after the review, as their places in the old text are gone.
    auto& replaced = main().back();
    msg.tool_calls = std::move(replaced.tool_calls);
    msg.thinking = std::move(replaced.thinking);
    append_images_to_message_end(msg, std::move(replaced.images));
    replaced = std::move(msg);
    return;
  }
  // If the last assistant message already has this text, for example the same review rendered from
  // an assistant message, nothing is added.
  if (!main().empty() && main().back().role == Role::Assistant && main().back().text == msg.text) return;
  main().push_back(std::move(msg));
}

void RolloutParser::session_meta(const Json& payload) {
  if (saw_session_meta_) return;
  saw_session_meta_ = true;
  if (const std::string* cwd = string_member(payload, "cwd"); cwd != nullptr && !cwd->empty()) {
    meta_cwd_.state(*cwd, mended_);
  }
  // Only the first header sets source and branch, since later headers return early above.
  if (const std::string* originator = string_member(payload, "originator")) out_.source = source_label(*originator);
  if (const Json* git = member(payload, "git")) {
    if (const std::string* branch = string_member(*git, "branch")) out_.git_branch = *branch;
  }
}

void RolloutParser::turn_context(const Json& payload) {
  if (const std::string* cwd = string_member(payload, "cwd"); cwd != nullptr && !cwd->empty()) {
    turn_cwd_.state(*cwd, mended_);
  }
  if (auto model = model_member(payload, "model")) model_.state(std::move(*model), mended_.member(payload, "model"));
}

CodexParse RolloutParser::finish(uint32_t reader_skipped) {
  // Only non-empty text messages or images count as shown, so a list of bare tool calls or
  // thinking falls back.
  const bool main_shows = std::any_of(main().begin(), main().end(), [](const TranscriptMessage& m) {
    return (m.kind == MessageKind::Text && !m.text.empty()) || !m.images.empty();
  });
  if (!main_shows && !fallback_.empty()) main() = std::move(fallback_);
  // Messages are numbered after the list is chosen, so the numbers match what is kept.
  number_messages(main());
  out_.skipped += reader_skipped;
  // The header's folder comes first, and a turn's folder fills in only as the first-pick rule
  // allows. No folder at all gives "".
  StatedFact cwd = meta_cwd_;
  cwd.add(turn_cwd_);
  out_.cwd = cwd.value().value_or("");
  out_.model = model_.value();
  return std::move(out_);
}

}  // namespace

std::string clean_user_text(std::string_view text) {
  // A file preamble is unwrapped first, then image tags are stripped from the request, then the
  // result is trimmed.
  const auto request = unwrap_file_preamble(text);
  const std::string stripped = strip_image_tags(request ? std::string_view(*request) : text);
  return std::string(text::trim(stripped));
}

std::optional<std::string> source_label(std::string_view originator) {
  // An empty originator gives no label; unknown originators are shown as they are.
  if (originator.empty()) return std::nullopt;
  if (originator == "codex-tui" || originator == "codex_cli_rs") return "CLI";
  if (originator == "codex_exec") return "exec";
  if (originator == "codex_vscode") return "IDE extension";
  if (originator == "codex_work_desktop") return "Codex Desktop";
  return std::string(originator);
}

const JsonPrune& index_prune() {
  // Indexing reads images off, so an image part only becomes the "[image]" placeholder
  // (known by its type); its data URL, often the largest member of a line, goes unread.
  static const JsonPrune prune{
      {"payload", "output"}, {"payload", "encrypted_content"}, {"payload", "content", "*", "image_url"}};
  return prune;
}

LineReader rollout_lines(const std::string& path) {
  // Codex may keep a rollout compressed; it reads the same once decompressed.
  return is_compressed(path) ? open_zstd_lines(path, kLineBufferBytes) : LineReader(path);
}

CodexParse parse_rollout(const std::string& path, Images images, Purpose purpose) {
  // Only indexing reads pruned records; a full parse keeps every member.
  JsonlReader reader =
      purpose == Purpose::Index ? JsonlReader(rollout_lines(path), index_prune()) : JsonlReader(rollout_lines(path));
  return parse_rollout_records(reader, images);
}

CodexParse parse_rollout_records(JsonlReader& reader, Images images) {
  const ImageBudgetScope budget(images);
  RolloutParser parser(images, reader.mended());
  return read_records(reader, parser);
}

SessionMeta build_meta(const SessionFileRef& ref, const CodexParse& parse, std::string_view archived_dir) {
  SessionMeta meta = session_meta_of(AgentId::Codex, ref, ref.native_id, parse.messages);
  // Given no title of its own, the session title comes from the messages alone.
  meta.title = session_title("", parse.messages);
  set_project(meta, parse.cwd);
  meta.git_branch = parse.git_branch;
  meta.model = parse.model;
  meta.source = parse.source;
  set_times(meta, ref, parse.created, parse.updated, parse.messages);
  // A total of zero leaves tokens_used unset.
  if (parse.tokens > 0) meta.tokens_used = parse.tokens;
  meta.archived = path_owns(archived_dir, ref.path);
  return meta;
}

}  // namespace lirn::codex
