/*
 * Turns a Claude Code JSON-lines transcript into messages and session facts. Each record first
 * gets a row in a RowTree, which drops copies re-appended after a compaction, and is then
 * dispatched by its type. Assistant records sharing a message id merge into one streamed reply,
 * which is flushed when a user, system or differently-id'd assistant record arrives. Messages and
 * tool results keep the rows they came from, so finish can keep only the shown branch before
 * renumbering and choosing the title, cwd, branch, model and token total. For indexing, the reader
 * prunes subtrees the parser never reads, and tool results are ignored.
 */
#include "lirn/adapters/claude/parse.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "lirn/adapters/claude/thread.hpp"
#include "lirn/adapters/claude_format.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/json_repair.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/pruned_json.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"

namespace lirn::claude {
namespace {

using json::member;
using json::string_member;
using json::true_member;

// Cache-read tokens are not among the summed keys; a usage holding none of these keys counts 0.
int64_t usage_tokens(const Json& usage) {
  return usage_sum(usage, {"input_tokens", "output_tokens", "cache_creation_input_tokens"}).value_or(0);
}

// The rows a message was made from: the first and the latest of them. A message made
// from a row without a uuid is always shown.
struct Origin {
  uint32_t first = RowTree::kNoRow;
  uint32_t last = RowTree::kNoRow;

  // A row without a uuid clears first, so the message is always shown; once first is cleared,
  // later rows never set last. Example: Origin{5,5}.add(9) gives last 9, shown if row 5 or row 9
  // is shown.
  void add(uint32_t row) {
    if (row == RowTree::kNoRow) {
      first = RowTree::kNoRow;
    } else if (first != RowTree::kNoRow) {
      last = row;
    }
  }
  bool shown(const std::vector<bool>& rows) const {
    return first == RowTree::kNoRow || last == RowTree::kNoRow || rows[first] || rows[last];
  }
};

// A tool result, applied once the shown rows are known: a result written on an
// abandoned branch must not replace the output the kept branch saw.
struct ToolResult {
  // Indexes into out_.messages and that message's tool_calls, taken before keep_main_thread
  // compacts the messages.
  size_t message;
  size_t call;
  std::string output;
  bool is_error;
  std::vector<ImageAttachment> images;
  // The row of the user record that carried the result, used to drop results written on abandoned
  // branches.
  uint32_t row;
};

// Whether a record's "data" names what it is about ("hook_progress", …).
bool has_data_type(const Json& rec) {
  const Json* data = member(rec, "data");
  return data != nullptr && string_member(*data, "type") != nullptr;
}

// Consumes records one at a time through record and must be finished once with finish, which
// returns the result by moving it out.
class Parser {
 public:
  Parser(Sidechains sidechains, Images images, Purpose purpose, const MendedStrings& mended)
      : sidechains_(sidechains), images_(images), purpose_(purpose), mended_(mended) {}

  void record(const Json& rec);
  ParseResult finish(uint32_t skipped);

 private:
  // Reads cwd, branch and time; false when the record is a dropped sidechain line.
  bool common_fields(const Json& rec, int64_t& ts);
  void user(const Json& rec, int64_t ts);
  void tool_result(const Json& part);
  void assistant(const Json& rec, int64_t ts);
  void system(const Json& rec, int64_t ts);
  void flush_assistant();
  void add_usage(const std::optional<std::string>& id, const Json& usage);
  void push_message(TranscriptMessage msg, Origin origin);
  // Keeps only the messages of the shown rows, with their tool results.
  void keep_main_thread();

  Sidechains sidechains_;
  Images images_;
  Purpose purpose_;
  // Refers to the reader's table, so the reader must outlive the parser.
  const MendedStrings& mended_;  // of the records read so far
  RowTree tree_;
  uint32_t row_ = RowTree::kNoRow;  // the row being read
  ParseResult out_;
  // Kept in step with out_.messages through push_message, so origins_[i] belongs to message i
  // until the messages are compacted.
  std::vector<Origin> origins_;  // one per message of out_
  std::vector<ToolResult> results_;
  StreamedReply reply_;
  Origin reply_origin_;  // of the open reply
  ToolCallIndex calls_;
  // The first non-empty cwd stands for the session, while branch, model and custom title take the
  // last value stated.
  StatedFact cwd_{StatedFact::Pick::First};
  StatedFact branch_{StatedFact::Pick::Last};
  StatedFact model_{StatedFact::Pick::Last};
  StatedFact custom_title_{StatedFact::Pick::Last};
  std::optional<std::string> first_title_;
  // The position of the message that gave first_title_, checked later against the shown rows.
  size_t first_title_message_ = 0;
  // Claude Code repeats a message's usage on each of its records (growing while it
  // streams): the largest figure of each message id counts once.
  std::unordered_map<std::string, int64_t> usage_by_id_;
  // Usage without a message id cannot be deduplicated, so every such figure is added.
  int64_t usage_without_id_ = 0;
};

void Parser::record(const Json& rec) {
  // row_ is set before dispatch, so messages, replies and results made from this record carry its
  // row.
  const auto row = tree_.add(rec);
  if (!row) return;  // a re-appended copy of an earlier row
  row_ = *row;
  const std::string* type = string_member(rec, "type");
  // A record without a type string counts as skipped.
  if (type == nullptr) {
    ++out_.skipped;
    return;
  }
  int64_t ts = 0;
  if (*type == "user") {
    if (common_fields(rec, ts)) user(rec, ts);
  } else if (*type == "assistant") {
    if (common_fields(rec, ts)) assistant(rec, ts);
  } else if (*type == "system") {
    if (common_fields(rec, ts)) system(rec, ts);
  } else if (*type == "custom-title") {
    if (const std::string* title = string_member(rec, "customTitle")) {
      const auto trimmed = text::trim(*title);
      // Blank custom titles are ignored, so the last non-blank one wins.
      if (!trimmed.empty()) custom_title_.state(std::string(trimmed), *title, mended_);
    }
  } else if (*type == "mode" || *type == "summary" || *type == "pr-link" || *type == "frame-link" ||
             *type == "attachment" || *type == "last-prompt" || *type == "queue-operation" ||
             *type == "permission-mode" || *type == "file-history-delta" || *type == "file-history-snapshot") {
    // Bookkeeping records with nothing to show.
  } else if (*type == "progress" && has_data_type(rec)) {
    // Progress of a hook or a running tool: bookkeeping too.
  } else {
    ++out_.skipped;
  }
}

bool Parser::common_fields(const Json& rec, int64_t& ts) {
  // Empty cwd and branch values are ignored, so they never replace a stated value.
  if (const std::string* cwd = string_member(rec, "cwd"); cwd != nullptr && !cwd->empty()) cwd_.state(*cwd, mended_);
  if (const std::string* branch = string_member(rec, "gitBranch"); branch != nullptr && !branch->empty()) {
    branch_.state(*branch, mended_);
  }
  // A stamp no record can carry dates neither the session nor the record's message.
  ts = time_member(rec, "timestamp");
  // The span grows even for dropped sidechain records, whose cwd and branch are also read.
  widen_span(out_.created, out_.updated, ts);
  // False only for a sidechain record when sidechains are dropped.
  return !(true_member(rec, "isSidechain") && sidechains_ == Sidechains::Drop);
}

void Parser::user(const Json& rec, int64_t ts) {
  // Closing the open reply first keeps it ordered before this user message.
  flush_assistant();
  const Json* message = member(rec, "message");
  if (message == nullptr) return;
  // Tool result parts are handed to tool_result while the content is gathered.
  ParsedContent gathered = user_content(json::member_or_null(*message, "content"), images_,
                                        [this](const Json& part) { tool_result(part); });
  // A record holding only tool results adds no message of its own.
  if (gathered.empty()) return;
  TranscriptMessage msg;
  msg.role = Role::User;
  if (true_member(rec, "isCompactSummary")) {
    msg.kind = MessageKind::CompactSummary;
  } else if (true_member(rec, "isMeta") || is_injected_user_content(gathered.text)) {
    msg.kind = MessageKind::Meta;
  } else {
    msg.kind = MessageKind::Text;
    // Only the first Text message with a non-empty cleaned title sets the title.
    if (!first_title_) {
      if (auto title = clean_title_candidate(gathered.text); !title.empty()) {
        first_title_ = std::move(title);
        first_title_message_ = out_.messages.size();
      }
    }
  }
  set_message_content(msg, std::move(gathered), kMessageTextLimit);
  // A zero stamp means none, so the message timestamp is left unset.
  if (ts > 0) msg.timestamp = ts;
  push_message(std::move(msg), Origin{row_, row_});
}

void Parser::push_message(TranscriptMessage msg, Origin origin) {
  out_.messages.push_back(std::move(msg));
  origins_.push_back(origin);
}

void Parser::tool_result(const Json& part) {
  // Index parses skip results; the index pruning also removes their nested content.
  if (purpose_ == Purpose::Index) return;
  // The call must have been seen in an earlier reply; results for unknown ids are dropped.
  const auto at = calls_.find(json::string_or_empty(part, "tool_use_id"));
  if (!at) return;
  ParsedContent result = tool_result_content(part, images_);
  results_.push_back(ToolResult{at->message, at->call, clip(std::move(result.text), kToolTextLimit).text,
                                true_member(part, "is_error"), std::move(result.images), row_});
}

void Parser::assistant(const Json& rec, int64_t ts) {
  const Json* message = member(rec, "message");
  if (message == nullptr) return;
  std::optional<std::string> id;
  if (const std::string* s = string_member(*message, "id")) id = *s;
  // A record continuing the open reply only extends its origin. Any other id closes that reply
  // first and opens a new one that starts at this row.
  if (reply_.continues(id)) {
    reply_origin_.add(row_);
  } else {
    flush_assistant();
    reply_.open(id, ts);
    reply_origin_ = Origin{row_, row_};
  }
  // "<synthetic>" is not taken as a model, so it neither names the reply nor replaces the session
  // model.
  if (auto model = model_member(*message, "model"); model && *model != "<synthetic>") {
    reply_.parts().model = model;
    model_.state(std::move(*model), mended_.member(*message, "model"));
  }
  if (const Json* usage = member(*message, "usage"); usage != nullptr && usage->is_object()) add_usage(id, *usage);
  if (const Json* content = member(*message, "content")) add_assistant_content(reply_.parts(), *content, images_, purpose_);
}

void Parser::add_usage(const std::optional<std::string>& id, const Json& usage) {
  const int64_t tokens = usage_tokens(usage);
  if (!id) {
    usage_without_id_ = saturating_add(usage_without_id_, tokens);
    return;
  }
  auto [it, inserted] = usage_by_id_.try_emplace(*id, tokens);
  // Keeps the largest figure per id. Example: records of one id with 40, then 115, count 115 once.
  if (!inserted && tokens > it->second) it->second = tokens;
}

void Parser::system(const Json& rec, int64_t ts) {
  flush_assistant();
  // A compaction boundary becomes a notice whatever its content.
  if (const std::string* subtype = string_member(rec, "subtype"); subtype != nullptr && *subtype == "compact_boundary") {
    push_message(compaction_notice(ts), Origin{row_, row_});
    return;
  }
  const std::string* content = string_member(rec, "content");
  // Only non-empty content becomes a system message.
  if (content == nullptr || content->empty()) return;
  TranscriptMessage msg;
  msg.role = Role::System;
  msg.kind = MessageKind::Meta;
  auto clipped = clip(*content, kToolTextLimit);
  msg.text = std::move(clipped.text);
  msg.truncated = clipped.truncated;
  if (ts > 0) msg.timestamp = ts;
  push_message(std::move(msg), Origin{row_, row_});
}

void Parser::flush_assistant() {
  // Nothing is pushed when close gives no message.
  auto msg = reply_.close();
  if (!msg) return;
  // The call index is taken before the push, so it is this message's position, which later tool
  // results look up.
  calls_.add(out_.messages.size(), *msg);
  push_message(std::move(*msg), reply_origin_);
}

void Parser::keep_main_thread() {
  // An empty shown list means no branch filtering, so every result applies and every message is
  // kept.
  const std::vector<bool> shown = tree_.shown_rows();
  const auto row_shown = [&](uint32_t row) { return shown.empty() || row == RowTree::kNoRow || shown[row]; };
  // Results are applied before compaction because their message indices refer to the uncompacted
  // list.
  for (auto& r : results_) {
    if (!row_shown(r.row)) continue;
    auto& holder = out_.messages[r.message];
    auto& call = holder.tool_calls[r.call];
    call.output = std::move(r.output);
    // An error flag is only ever set, never cleared by a later result.
    if (r.is_error) call.is_error = true;
    append_images_to_message_end(holder, std::move(r.images));
  }
  results_.clear();
  if (shown.empty()) return;
  // Checked before compaction, since first_title_message_ indexes the uncompacted list.
  const bool title_shown = first_title_ && origins_[first_title_message_].shown(shown);
  size_t kept = 0;
  for (size_t i = 0; i < out_.messages.size(); ++i) {
    if (!origins_[i].shown(shown)) continue;
    // A stable in-place compaction that keeps the order of the shown messages.
    if (kept != i) out_.messages[kept] = std::move(out_.messages[i]);
    ++kept;
  }
  out_.messages.resize(kept);
  // The first prompt may have been edited: the title comes from the kept branch.
  if (first_title_ && !title_shown) first_title_ = title_from_messages(out_.messages);
}

ParseResult Parser::finish(uint32_t skipped) {
  flush_assistant();
  keep_main_thread();
  number_messages(out_.messages);
  // The custom title comes first, then the first prompt, then "Untitled".
  out_.title = custom_title_.value() ? *custom_title_.value() : first_title_ ? *first_title_ : "Untitled";
  out_.cwd = cwd_.value().value_or("");
  out_.git_branch = branch_.value();
  out_.model = model_.value();
  int64_t tokens = usage_without_id_;
  // The per-id maxima are added with saturation, so a huge figure caps the total instead of
  // overflowing.
  for (const auto& [id, t] : usage_by_id_) tokens = saturating_add(tokens, t);
  out_.tokens = tokens;
  // Adds the lines the reader itself could not parse to the records the parser rejected.
  out_.skipped += skipped;
  return std::move(out_);
}

}  // namespace

const JsonPrune& index_prune() {
  // Subtrees the index parse never reads: tool-use results, the nested content of content parts,
  // image data and signatures; "*" matches every element.
  static const JsonPrune prune{
      {"toolUseResult"},
      {"message", "content", "*", "content"},
      {"message", "content", "*", "source", "data"},
      {"message", "content", "*", "signature"},
  };
  return prune;
}

ParseResult parse_claude_jsonl(const std::string& path, Sidechains sidechains, Images images, Purpose purpose) {
  // Index parses use the pruned reader; the agreement test requires the same metadata and units
  // from both readers.
  JsonlReader reader = purpose == Purpose::Index ? JsonlReader(path, index_prune()) : JsonlReader(path);
  return parse_claude_records(reader, sidechains, images, purpose);
}

ParseResult parse_claude_records(JsonlReader& reader, Sidechains sidechains, Images images, Purpose purpose) {
  // The image budget lasts for the whole parse.
  const ImageBudgetScope budget(images);
  Parser parser(sidechains, images, purpose, reader.mended());
  return read_records(reader, parser);
}

SessionMeta build_meta(const SessionFileRef& ref, const ParseResult& parse) {
  SessionMeta meta = session_meta_of(AgentId::ClaudeCode, ref, ref.native_id, parse.messages);
  meta.title = parse.title;
  set_project(meta, parse.cwd);
  meta.git_branch = parse.git_branch;
  meta.model = parse.model;
  set_times(meta, ref, parse.created, parse.updated, parse.messages);
  if (parse.tokens > 0) meta.tokens_used = parse.tokens;
  return meta;
}

}  // namespace lirn::claude
