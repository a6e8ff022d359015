/*
 * Turns a Kimi Code session's files into transcript messages and session metadata. parse_kimi_wire
 * reads the wire log one JSON record at a time and sorts each by its "type": prompts and steers
 * become user messages, and appended assistant messages become assistant messages.
 * take_bookkeeping folds timing, folder, model and usage records into WireFacts, and any other
 * type is counted as unusable unless is_ignored_type lists it. session_dir_of finds the session
 * folder that read_state uses for "state.json", and read_session_index maps session ids to working
 * folders. build_meta then combines all of these, taking the state file and index before the wire
 * log.
 */
#include "lirn/adapters/kimi/parse.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::kimi {
namespace {

using json::member;
using json::string_member;

// session_dir_of matches this prefix case-sensitively, so a folder named "Session_abc" is not a
// session folder.
constexpr std::string_view kSessionPrefix = "session_";

// The tokens one "usage.record" reports.
int64_t usage_tokens(const Json& usage) {
  // Adds the four fields. With none of them present, value_or gives 0, which take_bookkeeping then
  // leaves out. For example, 10, 5, 3 and 2 give 20.
  return usage_sum(usage, {"inputOther", "output", "inputCacheRead", "inputCacheCreation"}).value_or(0);
}

// These are records that are recognised but carry nothing used. The "turn." prefix is only tested
// after turn.prompt and turn.steer have been handled, so those two still become messages.
// "Turn.prompt" matches neither and counts as unusable.
bool is_ignored_type(std::string_view type) {
  return type == "tools.set_active_tools" || type == "context.append_loop_event" || type == "permission.set_mode" ||
         type.starts_with("turn.");
}

// Folds one bookkeeping record into `wire`; false when `type` names none.
// The wire's folder and model, a value the mend rewrote standing only where none is
// stated as written.
struct WireNames {
  StatedFact cwd{StatedFact::Pick::Last};
  StatedFact model{StatedFact::Pick::Last};
};

// Returns true for all three bookkeeping types even when their fields are missing or unusable, so
// such records never add to the unusable count.
bool take_bookkeeping(std::string_view type, const Json& record, WireFacts& wire, WireNames& names,
                      const MendedStrings& mended) {
  if (type == "metadata") {
    // Only the first nonzero creation time is kept. A missing or implausible one reads as 0, which
    // leaves room for a later record or for the first record's time.
    if (wire.started_at == 0) wire.started_at = time_member(record, "created_at");
  } else if (type == "config.update") {
    // An empty or non-text "cwd" is passed over, so it cannot erase a folder stated earlier.
    if (const std::string* cwd = string_member(record, "cwd"); cwd != nullptr && !cwd->empty()) {
      names.cwd.state(*cwd, mended);
    }
  } else if (type == "usage.record") {
    // A blank model names none and leaves the earlier model standing. The mend check looks at the
    // record's "model" member itself.
    if (auto model = model_member(record, "model")) names.model.state(std::move(*model), mended.member(record, "model"));
    if (const Json* usage = member(record, "usage")) {
      // Only positive totals are added, so `tokens` stays empty until some record reports usage.
      // saturating_add caps the sum instead of overflowing.
      if (const int64_t tokens = usage_tokens(*usage); tokens > 0) {
        wire.tokens = saturating_add(wire.tokens.value_or(0), tokens);
      }
    }
  } else {
    // Unknown types go back to the caller, which checks the ignored list before counting the
    // record.
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> session_dir_of(std::string_view wire_path) {
  std::optional<std::string_view> dir = wire_path;
  // Three steps take wire.jsonl up past "main" and "agents" to the session folder. If parent_of
  // runs out first, the path is too short and yields none.
  for (int level = 0; level < 3 && dir; ++level) dir = parent_of(*dir);
  if (!dir) return std::nullopt;
  const auto name = final_component(*dir);
  // The name is made valid UTF-8 first, so invalid bytes in it cannot break the prefix test.
  if (!name || !utf8::to_valid(*name).starts_with(kSessionPrefix)) return std::nullopt;
  return std::string(*dir);
}

KimiState read_state(const std::string& wire_path, std::vector<UnreadablePath>& unreadable) {
  KimiState out;
  const auto dir = session_dir_of(wire_path);
  if (!dir) return out;
  const auto doc = read_json_side_file(fs::join(*dir, "state.json"), unreadable);
  if (!doc) return out;
  // A title that is not text, or is the placeholder, leaves `title` empty so build_meta can fall
  // back.
  if (const std::string* title = string_member(*doc, "title"); title != nullptr && *title != "New Session") {
    out.title = *title;
  }
  // iso_member yields 0 for numbers, unparsable text or implausible dates, which marks the time as
  // unknown.
  out.created_at = iso_member(*doc, "createdAt");
  out.updated_at = iso_member(*doc, "updatedAt");
  return out;
}

SessionIndex read_session_index(const std::string& path) {
  SessionIndex out;
  std::string text;
  try {
    text = read_agent_side_file(path);
  } catch (const std::exception& e) {
    // Unsaid only when it is not there; one that cannot be examined may well be.
    if (fs::file_info(path, fs::Follow::NoLinks) || !fs::is_absence(errno)) out.error = e.what();
    return out;
  }
  // Line by line, so that one damaged line costs only its own session's folder.
  MendedStrings mended;
  std::unordered_map<std::string, StatedFact> dirs;
  std::string_view rest = text;
  // When no newline is left, substr with npos takes the rest of the text and `rest` becomes empty.
  // A final line without a newline is therefore still read.
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const auto row = parse_json_line(rest.substr(0, end), &mended);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!row) continue;
    // A session is looked up by its id as written; a later row's folder wins, one the
    // mend rewrote only over none written.
    const std::string* id = string_member(*row, "sessionId");
    const std::string* dir = string_member(*row, "workDir");
    // A null or missing "workDir" is not text, so that row is passed over without touching an
    // earlier row for the same id.
    if (id == nullptr || dir == nullptr || mended.contains(*id)) continue;
    // try_emplace keeps one StatedFact per id. Each later row states its folder into it again, so
    // the last row written wins.
    dirs.try_emplace(*id, StatedFact::Pick::Last).first->second.state(*dir, mended);
  }
  for (auto& [id, dir] : dirs) out.cwds.insert_or_assign(id, *dir.value());
  return out;
}

ParseResult parse_kimi_wire(const std::string& path, Images images) {
  // The scope lasts for the whole loop, so every image in this log draws on one budget.
  const ImageBudgetScope budget(images);
  JsonlReader reader(path);
  ParseResult out;
  uint32_t unusable = 0;
  int64_t first_time = 0;
  WireNames names;
  Json record;
  while (reader.next(record)) {
    const int64_t time = time_member(record, "time");
    // Tracks the earliest usable time in `first_time` and the latest in `ended_at`. That earliest
    // time stands in for a missing creation time once the loop ends.
    widen_span(first_time, out.wire.ended_at, time);
    const std::string* type = string_member(record, "type");
    if (type == nullptr) {
      // A missing or non-text "type", for example {"type":7}, makes the record unusable.
      ++unusable;
    } else if (*type == "turn.prompt" || *type == "turn.steer") {
      ParsedContent gathered;
      collect_content(json::member_or_null(record, "input"), images, 0, gathered);
      // Whitespace-only or empty input gathers nothing and so adds no message.
      if (!gathered.empty()) out.messages.push_back(content_msg(Role::User, std::move(gathered), time));
    } else if (*type == "context.append_message") {
      const Json* message = member(record, "message");
      if (message == nullptr) {
        ++unusable;
        continue;
      }
      const std::string* role = string_member(*message, "role");
      // Messages of other roles, or with no role, are dropped without counting as unusable.
      if (role == nullptr || *role != "assistant") continue;
      ParsedContent gathered = content_parts(json::member_or_null(*message, "content"), images);
      if (!gathered.empty()) out.messages.push_back(content_msg(Role::Assistant, std::move(gathered), time));
    } else if (!take_bookkeeping(*type, record, out.wire, names, reader.mended()) && !is_ignored_type(*type)) {
      ++unusable;
    }
  }
  // Falls back to the first record's time only when no "metadata" record gave a creation time.
  if (out.wire.started_at == 0) out.wire.started_at = first_time;
  out.wire.cwd = names.cwd.value().value_or("");
  out.wire.model = names.model.value();
  number_messages(out.messages);
  // Lines the reader could not parse as records, plus records that parsed but could not be used.
  out.skipped = reader.skipped() + unusable;
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const KimiState& state, const std::string& cwd,
                       const std::vector<TranscriptMessage>& messages, const WireFacts& wire) {
  SessionMeta meta = session_meta_of(AgentId::Kimi, ref, ref.native_id, messages);
  meta.title = session_title(state.title, messages);
  // The index's folder comes before the last one the wire log stated.
  set_project(meta, cwd.empty() ? wire.cwd : cwd);
  // A known state creation time wins over the wire log's. The update time is the later of the two,
  // so a wire log newer than the state file still moves it forward.
  set_times(meta, ref, state.created_at > 0 ? state.created_at : wire.started_at,
            std::max(state.updated_at, wire.ended_at), messages);
  meta.model = wire.model;
  meta.tokens_used = wire.tokens;
  return meta;
}

}  // namespace lirn::kimi
