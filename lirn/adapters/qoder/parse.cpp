#include "lirn/adapters/qoder/parse.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"

namespace lirn::qoder {
namespace {

using json::member;
using json::string_member;
using json::true_member;

const Json kNull = nullptr;
constexpr std::string_view kCompactedText = "\u2500\u2500 Context compacted \u2500\u2500";

// The member as a trimmed text; none when missing, not a text or blank.
std::optional<std::string> trimmed_member(const Json& obj, const char* key) {
  const std::string* s = string_member(obj, key);
  if (s == nullptr) return std::nullopt;
  const auto t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void store_trimmed(const Json& rec, const char* key, std::string& slot) {
  if (auto t = trimmed_member(rec, key)) slot = std::move(*t);
}

int64_t int_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
  return v->get<int64_t>();
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// The tokens one usage reports. A negative count makes the whole usage count as absent,
// so that a damaged record cannot subtract from the others.
int64_t usage_tokens(const Json& usage) {
  for (const char* key : {"total_tokens", "input_tokens", "output_tokens", "cache_creation_input_tokens",
                          "cache_read_input_tokens", "prompt_tokens", "completion_tokens"}) {
    if (int_member(usage, key) < 0) return 0;
  }
  if (const int64_t total = int_member(usage, "total_tokens"); total > 0) return total;
  int64_t sum = 0;
  for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
    sum = saturating_add(sum, int_member(usage, key));
  }
  if (sum > 0) return sum;
  return saturating_add(int_member(usage, "prompt_tokens"), int_member(usage, "completion_tokens"));
}

struct MessageNode {
  Json record;
  std::optional<std::string> parent;
};

enum class LeafState { NotSeen, Null, Uuid };

// The tree of conversation records and the side records that steer it, gathered from
// the whole file before anything is replayed.
struct Tree {
  std::unordered_map<std::string, MessageNode> nodes;
  std::vector<std::string> order;
  LeafState leaf_state = LeafState::NotSeen;
  std::string leaf;
  std::string relocated_cwd;
  std::string worktree_path;
  std::optional<std::string> worktree_branch;
  std::optional<std::string> runtime_model;
  std::string custom_title;
  std::string ai_title;
  std::string last_prompt;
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
    store_trimmed(rec, "aiTitle", ai_title);
  } else if (t == "custom-title") {
    store_trimmed(rec, "customTitle", custom_title);
  } else if (t == "last-prompt") {
    store_trimmed(rec, "lastPrompt", last_prompt);
  } else if (t == "relocated") {
    store_trimmed(rec, "relocatedCwd", relocated_cwd);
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
  if (true_member(rec, "isSidechain")) return;
  auto uuid = trimmed_member(rec, "uuid");
  if (!uuid) {
    ++skipped;
    return;
  }
  auto parent = trimmed_member(rec, "logicalParentUuid");
  if (!parent) parent = trimmed_member(rec, "parentUuid");
  auto [it, inserted] = nodes.try_emplace(*uuid);
  if (inserted) order.push_back(*uuid);
  it->second = MessageNode{std::move(rec), std::move(parent)};
}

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

void Tree::worktree_state(const Json& rec) {
  const Json* session = member(rec, "worktreeSession");
  if (session != nullptr && session->is_null()) {
    worktree_path.clear();
    worktree_branch.reset();
  } else if (session != nullptr && session->is_object()) {
    worktree_path = trimmed_member(*session, "worktreePath").value_or("");
    worktree_branch = trimmed_member(*session, "worktreeBranch");
  } else {
    ++skipped;
  }
}

void Tree::runtime_config(const Json& rec) {
  runtime_model = trimmed_member(rec, "model");
  if (runtime_model) return;
  if (const Json* model = member(rec, "model")) runtime_model = trimmed_member(*model, "name");
}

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
    if (!visited.insert(current).second || it == nodes.end()) {
      ++skipped;  // a cycle, or a parent the file does not hold
      break;
    }
    path.push_back(&it->second);
    if (!it->second.parent) break;
    current = *it->second.parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

const std::string* message_id_of(const Json& rec) {
  const Json* message = member(rec, "message");
  return message != nullptr ? string_member(*message, "id") : nullptr;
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
    uuids[i] = trimmed_member(path[i]->record, "uuid").value_or("");
    const Json& rec = path[i]->record;
    if (!is_type(rec, "assistant")) continue;
    const std::string* id = message_id_of(rec);
    if (id == nullptr) continue;
    const auto trimmed = text::trim(*id);
    if (trimmed.empty()) continue;
    groups[std::string(trimmed)].push_back(i);
    message_of[uuids[i]] = std::string(trimmed);
  }
  for (size_t i = 0; i < path.size(); ++i) {
    const Json& rec = path[i]->record;
    if (!is_type(rec, "user")) continue;
    const Json* message = member(rec, "message");
    const Json* content = message != nullptr ? member(*message, "content") : nullptr;
    if (content == nullptr || !content->is_array()) continue;
    const auto result = std::find_if(content->begin(), content->end(), [](const Json& p) { return is_type(p, "tool_result"); });
    if (result == content->end()) continue;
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

struct PendingAssistant {
  std::optional<int64_t> ts;
  ParsedContent content;
  std::vector<std::string> thinking;
  std::vector<ToolCallView> tool_calls;
  std::optional<std::string> id;
  std::optional<std::string> model;
};

// Turns the replay list into messages and session facts.
class Replay {
 public:
  Replay(Images images, std::optional<std::string> runtime_model) : images_(images) {
    out_.model = std::move(runtime_model);
  }

  void record(const Json& rec);
  QoderParse finish();

 private:
  void user(const Json& rec, const Json& message, int64_t ts);
  void tool_result(const Json& part);
  void assistant(const Json& rec, const Json& message, int64_t ts);
  void system(const Json& rec, int64_t ts);
  void flush_assistant();

  Images images_;
  QoderParse out_;
  std::optional<PendingAssistant> pending_;
  std::unordered_map<std::string, std::pair<size_t, size_t>> tool_index_;
  std::unordered_set<std::string> usage_keys_;
};

void Replay::record(const Json& rec) {
  store_trimmed(rec, "cwd", out_.cwd);
  if (auto branch = trimmed_member(rec, "gitBranch")) out_.git_branch = std::move(branch);
  int64_t ts = 0;
  if (const Json* t = member(rec, "timestamp")) {
    if (const int64_t ms = plausible_ms(to_epoch_ms(*t)); ms > 0) {
      ts = ms;
      if (out_.created == 0) out_.created = ms;
      out_.updated = std::max(out_.updated, ms);
    }
  }
  const std::string& type = rec["type"].get_ref<const std::string&>();
  if (type == "attachment") return;
  if (type == "system") {
    system(rec, ts);
    return;
  }
  const Json* message = member(rec, "message");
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

void Replay::system(const Json& rec, int64_t ts) {
  flush_assistant();
  const std::string* subtype = string_member(rec, "subtype");
  if (subtype == nullptr || *subtype != "compact_boundary") return;
  TranscriptMessage msg;
  msg.role = Role::System;
  msg.kind = MessageKind::CompactSummary;
  msg.text = std::string(kCompactedText);
  if (ts > 0) msg.timestamp = ts;
  out_.messages.push_back(std::move(msg));
}

void Replay::user(const Json& rec, const Json& message, int64_t ts) {
  flush_assistant();
  ParsedContent gathered;
  if (const Json* content = member(message, "content")) {
    if (content->is_string()) {
      gathered.push_text(content->get_ref<const std::string&>());
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        if (is_type(part, "text")) {
          if (const std::string* t = string_member(part, "text")) gathered.push_text(*t);
        } else if (is_image_part(part)) {
          gathered.append_with_separator(content_parts(part, images_), "\n\n");
        } else if (is_type(part, "tool_result")) {
          tool_result(part);
        }
      }
    }
  }
  if (gathered.empty()) return;
  TranscriptMessage msg;
  msg.role = Role::User;
  const Json* origin = member(rec, "origin");
  const std::string* origin_kind = origin != nullptr ? string_member(*origin, "kind") : nullptr;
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

void Replay::tool_result(const Json& part) {
  const std::string* id = string_member(part, "tool_use_id");
  const auto it = tool_index_.find(id != nullptr ? *id : std::string());
  if (it == tool_index_.end()) return;
  const Json* content = member(part, "content");
  ParsedContent result = tool_result_parts(content != nullptr ? *content : Json(""), images_);
  auto& holder = out_.messages[it->second.first];
  auto& call = holder.tool_calls[it->second.second];
  call.output = clip(std::move(result.text), kToolTextLimit).text;
  call.is_error = true_member(part, "is_error");
  append_images_to_message_end(holder, std::move(result.images));
}

void Replay::assistant(const Json& rec, const Json& message, int64_t ts) {
  const auto id = trimmed_member(message, "id");
  bool start = !pending_;
  if (pending_ && id) {
    if (!pending_->id) {
      pending_->id = id;
    } else if (*pending_->id != *id) {
      flush_assistant();
      start = true;
    }
  }
  if (start) {
    pending_.emplace();
    if (ts > 0) pending_->ts = ts;
    pending_->id = id;
  }
  auto& p = *pending_;
  if (auto model = trimmed_member(message, "model"); model && *model != "<synthetic>") {
    p.model = model;
    out_.model = std::move(model);
  }
  std::string usage_key = id ? *id : trimmed_member(rec, "uuid").value_or("");
  if (usage_keys_.insert(std::move(usage_key)).second) {
    if (const Json* usage = member(message, "usage")) out_.tokens = saturating_add(out_.tokens, usage_tokens(*usage));
  }
  const Json* content = member(message, "content");
  if (content == nullptr) return;
  if (content->is_string()) {
    p.content.push_text(content->get_ref<const std::string&>());
    return;
  }
  if (!content->is_array()) return;
  for (const auto& part : *content) {
    if (is_type(part, "text")) {
      if (const std::string* t = string_member(part, "text")) p.content.push_text(*t);
    } else if (is_type(part, "thinking")) {
      if (const std::string* t = string_member(part, "thinking"); t != nullptr && !text::trim(*t).empty()) {
        p.thinking.push_back(*t);
      }
    } else if (is_type(part, "tool_use")) {
      const std::string* call_id = string_member(part, "id");
      const std::string* name = string_member(part, "name");
      const Json* input = member(part, "input");
      p.tool_calls.push_back(tool_call_view(call_id != nullptr ? *call_id : std::string(),
                                            name != nullptr ? std::string_view(*name) : "tool",
                                            input != nullptr ? *input : kNull, std::nullopt, false));
    } else if (is_image_part(part)) {
      p.content.append_with_separator(content_parts(part, images_), "\n\n");
    }
  }
}

void Replay::flush_assistant() {
  if (!pending_) return;
  PendingAssistant p = std::move(*pending_);
  pending_.reset();
  if (text::trim(p.content.text).empty() && p.content.images.empty() && p.thinking.empty() && p.tool_calls.empty()) {
    return;
  }
  TranscriptMessage msg;
  msg.role = Role::Assistant;
  msg.kind = MessageKind::Text;
  set_message_content(msg, std::move(p.content), kMessageTextLimit);
  msg.thinking = joined_thinking(p.thinking, kToolTextLimit);
  msg.tool_calls = std::move(p.tool_calls);
  msg.model = std::move(p.model);
  msg.timestamp = p.ts;
  const size_t index = out_.messages.size();
  for (size_t j = 0; j < msg.tool_calls.size(); ++j) {
    if (!msg.tool_calls[j].id.empty()) tool_index_[msg.tool_calls[j].id] = {index, j};
  }
  out_.messages.push_back(std::move(msg));
}

QoderParse Replay::finish() {
  flush_assistant();
  for (size_t i = 0; i < out_.messages.size(); ++i) out_.messages[i].seq = static_cast<int64_t>(i);
  return std::move(out_);
}

}  // namespace

QoderParse parse_qoder_jsonl(const std::string& path, Images images) {
  std::optional<ImageBudgetScope> budget;
  if (images == Images::On) budget.emplace();
  JsonlReader reader(path);
  Tree tree;
  Json rec;
  while (reader.next(rec)) tree.record(std::move(rec));
  const auto active = tree.active_path();

  Replay replay(images, tree.runtime_model);
  for (const Json* r : regroup(active)) replay.record(*r);
  QoderParse out = replay.finish();
  out.skipped += reader.skipped() + tree.skipped;
  if (!tree.worktree_path.empty()) {
    out.cwd = tree.worktree_path;
  } else if (!tree.relocated_cwd.empty()) {
    out.cwd = tree.relocated_cwd;
  }
  if (tree.worktree_branch) out.git_branch = tree.worktree_branch;
  out.custom_title = std::move(tree.custom_title);
  out.ai_title = std::move(tree.ai_title);
  out.last_prompt = std::move(tree.last_prompt);
  return out;
}

}  // namespace lirn::qoder
