/*
 * Reads one Qoder transcript in two passes. Tree first gathers the whole file: each conversation
 * record by uuid with its parent link, plus side records for titles, active leaf, worktree,
 * relocation and runtime model. active_path then walks parent links from the chosen leaf to the
 * root. regroup reorders that branch so the chunks of a streamed assistant message sit together,
 * followed by the user records that carry its tool results. Replay turns the list into messages,
 * tool outputs, token totals and a time span, and parse_qoder_jsonl lets the worktree and
 * relocation facts override cwd and branch.
 */
#include "lirn/adapters/qoder/parse.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lirn/adapters/claude_format.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::qoder {
namespace {

using json::member;
using json::string_member;
using json::trimmed_member;
using json::true_member;

// States the member `key` of `rec`, trimmed, when it is not blank.
void state_trimmed(const Json& rec, const char* key, StatedFact& fact, const MendedStrings& mended) {
  // Passes whether the mend rewrote this member, so StatedFact can weigh a rewritten value against
  // one read as written.
  if (auto t = trimmed_member(rec, key)) fact.state(std::move(*t), mended.member(rec, key));
}

// Where a "worktree-state" record says the session works: a worktree's folder and
// branch, or none ("" and none) once it left the worktree.
struct Worktree {
  std::string path;
  std::optional<std::string> branch;
};

// The tokens one usage reports: its total when above 0, else the sum of its parts when
// above 0, else of the prompt and the completion. A negative figure is absent on its own.
int64_t usage_tokens(const Json& usage) {
  // The total wins only when positive. Test numbers: total 0 with input 10 and output 5 gives 15.
  // Input -500 with output 100 gives 100, since the negative part is absent rather than
  // subtracted.
  if (const auto total = count_member(usage, "total_tokens"); total && *total > 0) return *total;
  const auto parts =
      usage_sum(usage, {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"});
  if (parts && *parts > 0) return *parts;
  // Last fallback. Prompt 4 with completion -2 gives 4; a usage with nothing usable gives 0.
  return usage_sum(usage, {"prompt_tokens", "completion_tokens"}).value_or(0);
}

// A conversation record with its parent uuid, taken from logicalParentUuid when present, else from
// parentUuid. A root has none.
struct MessageNode {
  Json record;
  std::optional<std::string> parent;
};

// NotSeen means no usable active-leaf record. Null means the last usable one set leafUuid to null,
// so no branch is shown. Uuid means it named a leaf, which `leaf` holds.
enum class LeafState { NotSeen, Null, Uuid };

// The tree of conversation records and the side records that steer it, gathered from
// the whole file before anything is replayed.
struct Tree {
  explicit Tree(const MendedStrings& mended) : mended(mended) {}

  // Refers to the reader's set, which grows as lines are read, so a check made inside record()
  // sees the mends of every record up to the current one.
  const MendedStrings& mended;  // of the records read so far
  std::unordered_map<std::string, MessageNode> nodes;
  // Uuids in the order first seen. A uuid seen again keeps its first slot, so order.back() is the
  // newest uuid first seen, not the last line written.
  std::vector<std::string> order;
  LeafState leaf_state = LeafState::NotSeen;
  std::string leaf;
  StatedFact relocated_cwd{StatedFact::Pick::Last};
  // The last worktree state read as written, and the last one the mend rewrote a part of.
  std::optional<Worktree> worktree, mended_worktree;
  StatedFact runtime_model{StatedFact::Pick::Last};  // "": none
  StatedFact custom_title{StatedFact::Pick::Last};
  StatedFact ai_title{StatedFact::Pick::Last};
  StatedFact last_prompt{StatedFact::Pick::Last};
  // Counts records Tree cannot use, plus one more when active_path meets a cycle or a missing
  // parent.
  uint32_t skipped = 0;

  void record(Json&& rec);
  // The records of the active branch, root first.
  std::vector<const MessageNode*> active_path();

 private:
  void conversation(Json&& rec);
  void active_leaf(const Json& rec);
  void worktree_state(const Json& rec);
  void runtime_config(const Json& rec);
};

// A record without a string "type", or with an unknown type, is counted as skipped. Known
// bookkeeping types are ignored without being counted.
void Tree::record(Json&& rec) {
  const std::string* type = string_member(rec, "type");
  if (type == nullptr) {
    ++skipped;
    return;
  }
  const std::string& t = *type;
  if (t == "user" || t == "assistant" || t == "system" || t == "attachment") {
    conversation(std::move(rec));
  } else if (t == "ai-title") {
    state_trimmed(rec, "aiTitle", ai_title, mended);
  } else if (t == "custom-title") {
    state_trimmed(rec, "customTitle", custom_title, mended);
  } else if (t == "last-prompt") {
    state_trimmed(rec, "lastPrompt", last_prompt, mended);
  } else if (t == "relocated") {
    state_trimmed(rec, "relocatedCwd", relocated_cwd, mended);
  } else if (t == "active-leaf") {
    active_leaf(rec);
  } else if (t == "worktree-state") {
    worktree_state(rec);
  } else if (t == "runtime-config") {
    runtime_config(rec);
  } else if (t == "tag" || t == "mode" || t == "summary" || t == "token-stats" || t == "content-replacement" ||
             t == "workspace-directories" || t == "file-history-snapshot") {
    // Bookkeeping with nothing to show.
  } else {
    ++skipped;
  }
}

void Tree::conversation(Json&& rec) {
  // Sidechain records leave the tree without being counted as skipped, even when they lack a uuid.
  if (true_member(rec, "isSidechain")) return;
  auto uuid = trimmed_member(rec, "uuid");
  if (!uuid) {
    ++skipped;
    return;
  }
  // logicalParentUuid takes precedence over parentUuid; a blank value of either counts as absent.
  auto parent = trimmed_member(rec, "logicalParentUuid");
  if (!parent) parent = trimmed_member(rec, "parentUuid");
  // A repeated uuid replaces the earlier record and parent but keeps its place in `order`.
  auto [it, inserted] = nodes.try_emplace(*uuid);
  if (inserted) order.push_back(*uuid);
  it->second = MessageNode{std::move(rec), std::move(parent)};
}

// The last usable active-leaf record wins. A string leaf is stored untrimmed, so " L" matches no
// node and active_path falls back to the newest uuid.
void Tree::active_leaf(const Json& rec) {
  const Json* leaf_uuid = member(rec, "leafUuid");
  if (leaf_uuid != nullptr && leaf_uuid->is_null()) {
    leaf_state = LeafState::Null;
  } else if (leaf_uuid != nullptr && leaf_uuid->is_string()) {
    leaf_state = LeafState::Uuid;
    leaf = leaf_uuid->get<std::string>();
  } else {
    ++skipped;
  }
}

// A null session means the worktree was left: its path becomes "" and its branch none. An object
// is filed under mended_worktree when the mend rewrote its path or branch, else under worktree.
// Any other shape is counted as skipped.
void Tree::worktree_state(const Json& rec) {
  const Json* session = member(rec, "worktreeSession");
  if (session != nullptr && session->is_null()) {
    worktree = Worktree{};
  } else if (session != nullptr && session->is_object()) {
    Worktree state{trimmed_member(*session, "worktreePath").value_or(""), trimmed_member(*session, "worktreeBranch")};
    const bool rewritten = mended.member(*session, "worktreePath") || mended.member(*session, "worktreeBranch");
    (rewritten ? mended_worktree : worktree) = std::move(state);
  } else {
    ++skipped;
  }
}

// The model can come as a non-blank string or as an object with a non-blank "name". A blank or
// missing name states "", which withdraws a model stated earlier.
void Tree::runtime_config(const Json& rec) {
  if (auto model = trimmed_member(rec, "model")) {
    runtime_model.state(std::move(*model), mended.member(rec, "model"));
    return;
  }
  if (const Json* object = member(rec, "model")) {
    if (auto name = trimmed_member(*object, "name")) {
      runtime_model.state(std::move(*name), mended.member(*object, "name"));
      return;
    }
  }
  runtime_model.state("", false);  // it names none: a model named before is taken back
}

// A Null leaf yields no path at all. Otherwise the walk starts at the named leaf when it is a
// known node, else at order.back(), and follows parents until it reaches a root. A cycle or a
// parent missing from the file ends the walk with one skip, and the records gathered so far are
// kept. Example: a (parent b) then b (parent a) starts at b, takes b and then a, finds b visited,
// and returns [a, b].
std::vector<const MessageNode*> Tree::active_path() {
  std::vector<const MessageNode*> path;
  if (leaf_state == LeafState::Null) return path;
  std::string current;
  if (leaf_state == LeafState::Uuid && nodes.count(leaf) != 0) {
    current = leaf;
  } else if (!order.empty()) {
    current = order.back();
  } else {
    return path;
  }
  std::unordered_set<std::string> visited;
  for (;;) {
    const auto it = nodes.find(current);
    // The uuid is marked visited before the lookup, so each uuid is handled at most once and the
    // loop always ends.
    if (!visited.insert(current).second || it == nodes.end()) {
      ++skipped;  // a cycle, or a parent the file does not hold
      break;
    }
    path.push_back(&it->second);
    if (!it->second.parent) break;
    current = *it->second.parent;
  }
  // The walk collects leaf first, so the path is reversed to put the root first.
  std::reverse(path.begin(), path.end());
  return path;
}

std::optional<std::string> message_id_of(const Json& rec) {
  return trimmed_member(json::member_or_null(rec, "message"), "id");
}

bool is_type(const Json& rec, std::string_view type) {
  const std::string* t = string_member(rec, "type");
  return t != nullptr && *t == type;
}

// The replay order: the chunks of one streamed assistant message together at the place
// of their first chunk, each followed by the user records carrying its tool results.
std::vector<const Json*> regroup(const std::vector<const MessageNode*>& path) {
  std::unordered_map<std::string, std::vector<size_t>> groups;
  std::unordered_map<std::string, std::vector<size_t>> followers;
  std::unordered_map<std::string, std::string> message_of;  // record uuid -> message id
  std::vector<std::string> uuids(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Uuids are taken for every record, not only assistants, because the third pass looks up each
    // index.
    uuids[i] = trimmed_member(path[i]->record, "uuid").value_or("");
    const Json& rec = path[i]->record;
    if (!is_type(rec, "assistant")) continue;
    const auto id = message_id_of(rec);
    if (!id) continue;
    groups[*id].push_back(i);
    message_of[uuids[i]] = *id;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    const Json& rec = path[i]->record;
    if (!is_type(rec, "user")) continue;
    const Json* content = json::member_at(rec, {"message", "content"});
    if (content == nullptr || !content->is_array()) continue;
    const auto result = std::find_if(content->begin(), content->end(), [](const Json& p) { return is_type(p, "tool_result"); });
    if (result == content->end()) continue;
    // Only parentUuid is checked here, not logicalParentUuid.
    const auto parent = trimmed_member(rec, "parentUuid");
    if (!parent) continue;
    if (const auto it = message_of.find(*parent); it != message_of.end()) followers[it->second].push_back(i);
  }
  std::vector<const Json*> out;
  std::vector<bool> emitted(path.size(), false);
  const auto emit = [&](size_t i) {
    if (emitted[i]) return;
    emitted[i] = true;
    out.push_back(&path[i]->record);
  };
  for (size_t i = 0; i < path.size(); ++i) {
    if (emitted[i]) continue;
    const auto it = message_of.find(uuids[i]);
    if (it == message_of.end()) {
      emit(i);
      continue;
    }
    for (size_t j : groups[it->second]) emit(j);
    for (size_t j : followers[it->second]) emit(j);
  }
  return out;
}

// Turns the replay list into messages and session facts.
class Replay {
 public:
  // model_ starts as a copy of the runtime's stated model, so a later reply's model, picked last,
  // overrides it.
  Replay(Images images, const StatedFact& runtime_model, const MendedStrings& mended)
      : images_(images), mended_(mended), model_(runtime_model) {}

  void record(const Json& rec);
  QoderParse finish();

 private:
  void user(const Json& rec, const Json& message, int64_t ts);
  void tool_result(const Json& part);
  void assistant(const Json& rec, const Json& message, int64_t ts);
  void system(const Json& rec, int64_t ts);
  void flush_assistant();

  Images images_;
  const MendedStrings& mended_;
  QoderParse out_;
  StatedFact cwd_{StatedFact::Pick::Last};
  StatedFact branch_{StatedFact::Pick::Last};
  StatedFact model_;  // the runtime's, then each reply's
  // The assistant message still being streamed; it is closed by flush_assistant.
  StreamedReply reply_;
  // Maps a tool_use id to the index of the message holding the call and the call's index within
  // it.
  ToolCallIndex calls_;
  // Message ids, or record uuids when there is no id, whose usage has already been counted, or
  // that were seen first without usage.
  std::unordered_set<std::string> usage_keys_;
};

void Replay::record(const Json& rec) {
  // cwd and gitBranch are stated from every replayed record, including attachments, before the
  // type is checked.
  state_trimmed(rec, "cwd", cwd_, mended_);
  state_trimmed(rec, "gitBranch", branch_, mended_);
  int64_t ts = 0;
  if (const Json* t = member(rec, "timestamp")) {
    // A time that plausible_ms rejects becomes 0; the header keeps 0 out of created and updated.
    ts = plausible_ms(to_epoch_ms(*t));
    widen_span(out_.created, out_.updated, ts);
  }
  // Tree stored only records whose "type" is a string naming one of the four conversation types,
  // so this reference is to a string.
  const std::string& type = rec["type"].get_ref<const std::string&>();
  if (type == "attachment") return;
  if (type == "system") {
    system(rec, ts);
    return;
  }
  const Json* message = member(rec, "message");
  // A user or assistant record without "message" is counted as skipped.
  if (message == nullptr) {
    ++out_.skipped;
    return;
  }
  if (type == "user") {
    user(rec, *message, ts);
  } else {
    assistant(rec, *message, ts);
  }
}

// Flushing first closes any pending reply, so assistant text after a system record starts a new
// message. Only a compact_boundary subtype adds a notice.
void Replay::system(const Json& rec, int64_t ts) {
  flush_assistant();
  const std::string* subtype = string_member(rec, "subtype");
  if (subtype != nullptr && *subtype == "compact_boundary") out_.messages.push_back(compaction_notice(ts));
}

void Replay::user(const Json& rec, const Json& message, int64_t ts) {
  // Flushing before the content is read registers the pending reply's tool calls in calls_, so
  // results in this record can find them.
  flush_assistant();
  ParsedContent gathered = user_content(json::member_or_null(message, "content"), images_,
                                        [this](const Json& part) { tool_result(part); });
  // A user record holding nothing but tool results gathers nothing and adds no message; its
  // results have already been written into the calls.
  if (gathered.empty()) return;
  TranscriptMessage msg;
  msg.role = Role::User;
  const std::string* origin_kind = string_member(json::member_or_null(rec, "origin"), "kind");
  // CompactSummary beats the Meta flags. An origin kind that is not a string, such as 7, leaves
  // the message as Text.
  if (true_member(rec, "isCompactSummary")) {
    msg.kind = MessageKind::CompactSummary;
  } else if (true_member(rec, "isMeta") || true_member(rec, "isVisibleInTranscriptOnly") ||
             (origin_kind != nullptr && *origin_kind != "human") || is_injected_user_content(gathered.text)) {
    msg.kind = MessageKind::Meta;
  } else {
    msg.kind = MessageKind::Text;
  }
  set_message_content(msg, std::move(gathered), kMessageTextLimit);
  if (ts > 0) msg.timestamp = ts;
  out_.messages.push_back(std::move(msg));
}

// A result whose tool_use_id matches no known call is dropped. A later result for the same call
// overwrites the output and is_error, so a result without "is_error" clears an earlier error.
void Replay::tool_result(const Json& part) {
  const auto at = calls_.find(json::string_or_empty(part, "tool_use_id"));
  if (!at) return;
  ParsedContent result = tool_result_content(part, images_);
  auto& holder = out_.messages[at->message];
  auto& call = holder.tool_calls[at->call];
  call.output = clip(std::move(result.text), kToolTextLimit).text;
  call.is_error = true_member(part, "is_error");
  append_images_to_message_end(holder, std::move(result.images));
}

void Replay::assistant(const Json& rec, const Json& message, int64_t ts) {
  const auto id = trimmed_member(message, "id");
  // A chunk with the same id, or with no id, continues the pending reply; any other id closes it
  // and opens a new one.
  if (!reply_.continues(id)) {
    flush_assistant();
    reply_.open(id, ts);
  }
  // The "<synthetic>" model is ignored, so it neither labels the reply nor replaces the runtime
  // model.
  if (auto model = trimmed_member(message, "model"); model && *model != "<synthetic>") {
    reply_.parts().model = model;
    model_.state(std::move(*model), mended_.member(message, "model"));
  }
  std::string usage_key = id ? *id : trimmed_member(rec, "uuid").value_or("");
  // The key counts once, even when its first record has no usage. A later chunk's usage under the
  // same key is then never added, so id m seen first without usage and then with total 50 gives 0.
  if (usage_keys_.insert(std::move(usage_key)).second) {
    if (const Json* usage = member(message, "usage")) out_.tokens = saturating_add(out_.tokens, usage_tokens(*usage));
  }
  if (const Json* content = member(message, "content")) {
    add_assistant_content(reply_.parts(), *content, images_, Purpose::Display);
  }
}

void Replay::flush_assistant() {
  // close() returns nothing when no reply is pending, so extra flushes add nothing.
  auto msg = reply_.close();
  if (!msg) return;
  // Registers the calls under the index the message is about to take.
  calls_.add(out_.messages.size(), *msg);
  out_.messages.push_back(std::move(*msg));
}

// Flushes the last pending reply, numbers the messages 0 to n-1, and drops an empty stated model,
// which withdraws an earlier one, so the result has none.
QoderParse Replay::finish() {
  flush_assistant();
  number_messages(out_.messages);
  out_.cwd = cwd_.value().value_or("");
  out_.git_branch = branch_.value();
  if (const auto& model = model_.value(); model && !model->empty()) out_.model = *model;
  return std::move(out_);
}

}  // namespace

QoderParse parse_qoder_jsonl(const std::string& path, Images images) {
  const ImageBudgetScope budget(images);
  // The whole file goes through Tree before replay starts, because the active leaf and the parent
  // links can come later in the file than the records they pick.
  JsonlReader reader(path);
  Tree tree(reader.mended());
  Json rec;
  while (reader.next(rec)) tree.record(std::move(rec));
  const auto active = tree.active_path();

  // By now reader.mended() covers every line, so the replay checks mends against the complete set.
  Replay replay(images, tree.runtime_model, reader.mended());
  for (const Json* r : regroup(active)) replay.record(*r);
  QoderParse out = replay.finish();
  // Adds the skipped counts of the reader, the tree and the replay.
  out.skipped += reader.skipped() + tree.skipped;
  // A worktree state the mend rewrote counts only where none is read as written.
  const std::optional<Worktree>& worktree = tree.worktree ? tree.worktree : tree.mended_worktree;
  const std::string relocated = tree.relocated_cwd.value().value_or("");
  // Priority for cwd: a worktree path that is not empty, then a relocated folder, then the last
  // cwd replayed. A left worktree (path "") falls through to the relocation.
  if (worktree && !worktree->path.empty()) {
    out.cwd = worktree->path;
  } else if (!relocated.empty()) {
    out.cwd = relocated;
  }
  // The branch comes from the worktree only when it names one; otherwise the replayed gitBranch
  // stays.
  if (worktree && worktree->branch) out.git_branch = worktree->branch;
  out.custom_title = tree.custom_title.value().value_or("");
  out.ai_title = tree.ai_title.value().value_or("");
  out.last_prompt = tree.last_prompt.value().value_or("");
  return out;
}

}  // namespace lirn::qoder
