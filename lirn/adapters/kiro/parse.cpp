/*
 * Turns one Kiro transcript and its sidecar into messages and session metadata. parse_kiro_jsonl
 * reads the records line by line, keeps Prompt and AssistantMessage records that have readable
 * content, and counts the rest as skipped. read_sidecar reads the JSON file beside the transcript.
 * build_meta merges both, preferring sidecar values and falling back to the messages or the file's
 * time. The messages must be parsed first, since build_meta takes them.
 */
#include "lirn/adapters/kiro/parse.hpp"

#include <utility>

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/json.hpp"

namespace lirn::kiro {
namespace {

using json::member;
using json::string_member;

// The path with its extension (after the last "." of the file name, unless the name
// begins with it) replaced by "json".
std::string sidecar_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A name with no dot, or one that only starts with a dot, gets ".json" appended. For example,
  // "/a/.hidden" becomes "/a/.hidden.json", "/a.b/c" becomes "/a.b/c.json", and "/a/s.jsonl"
  // becomes "/a/s.json".
  if (dot == std::string::npos || dot <= name_start) return path + ".json";
  return path.substr(0, dot) + ".json";
}

// Epoch seconds scaled to milliseconds; 0 for a fraction, a value outside signed
// 64 bits, one whose milliseconds would overflow, or an implausible time.
int64_t record_time(const Json& record) {
  const Json* ts = json::member_at(record, {"data", "meta", "timestamp"});
  const auto seconds = ts != nullptr ? json::int64_value(*ts) : std::nullopt;
  int64_t ms = 0;
  // Fractions, strings and values beyond 64 bits give no seconds, and a product past int64, such
  // as INT64_MAX times 1000, fails the overflow check. Either way the result is 0, which the tests
  // show comes out as a message with no timestamp.
  if (!seconds || __builtin_mul_overflow(*seconds, int64_t{1000}, &ms)) return 0;
  // plausible_ms rejects times the tests call implausible, such as 5 seconds or a millisecond
  // count mistakenly read as seconds.
  return plausible_ms(ms);
}

std::optional<Role> record_role(const Json& record) {
  const std::string* kind = string_member(record, "kind");
  // Any other kind, or a kind that is not a string, leaves the record without a role, and the
  // parse loop then counts it as unusable.
  if (kind == nullptr) return std::nullopt;
  if (*kind == "Prompt") return Role::User;
  if (*kind == "AssistantMessage") return Role::Assistant;
  return std::nullopt;
}

}  // namespace

Sidecar read_sidecar(const std::string& path, std::vector<UnreadablePath>& unreadable) {
  Sidecar out;
  const auto doc = read_json_side_file(sidecar_path(path), unreadable);
  // With no sidecar, or one that does not parse as JSON, every field stays empty or zero.
  if (!doc) return out;
  out.cwd = json::string_or_empty(*doc, "cwd");
  out.title = json::string_or_empty(*doc, "title");
  out.created_at = iso_member(*doc, "created_at");
  out.updated_at = iso_member(*doc, "updated_at");
  // A model is set only when model_info sits under session_state.rts_model_state. Because a
  // present model_id decides alone, a null id gives no model even if model_name is set.
  if (const Json* info = json::member_at(*doc, {"session_state", "rts_model_state", "model_info"})) {
    // A model id that is present decides alone, even when it is unusable.
    out.model = model_member(*info, member(*info, "model_id") != nullptr ? "model_id" : "model_name");
  }
  return out;
}

ParseResult parse_kiro_jsonl(const std::string& path, Images images) {
  // The budget scope lasts for the whole loop, so images across all records draw on one budget.
  // The tests check that the budget is left as it was found.
  const ImageBudgetScope budget(images);
  JsonlReader reader(path);
  ParseResult out;
  uint32_t unusable = 0;
  Json record;
  while (reader.next(record)) {
    const auto role = record_role(record);
    const Json* data = member(record, "data");
    // Only a missing role or missing data counts as unusable. A record whose content yields
    // nothing readable is dropped without being counted.
    if (!role || data == nullptr) {
      ++unusable;
      continue;
    }
    ParsedContent gathered;
    collect_content(json::member_or_null(*data, "content"), images, 0, gathered);
    // Each kept record becomes its own message. Consecutive records with the same role are not
    // merged.
    if (!gathered.empty()) out.messages.push_back(content_msg(*role, std::move(gathered), record_time(record)));
  }
  // Numbering runs after filtering, so seq goes from 0 to n-1 over the kept messages only.
  number_messages(out.messages);
  // The total counts lines the reader could not use as JSON plus well-formed records that were
  // rejected above. The tests show that blank lines add nothing.
  out.skipped = reader.skipped() + unusable;
  return out;
}

SessionMeta build_meta(const SessionFileRef& ref, const Sidecar& sidecar,
                       const std::vector<TranscriptMessage>& messages) {
  SessionMeta meta = session_meta_of(AgentId::Kiro, ref, ref.native_id, messages);
  meta.title = session_title(sidecar.title, messages);
  set_project(meta, sidecar.cwd);
  // In the tests, updated_at is the later of the sidecar's update time and the newest message
  // time, and a zero created_at falls back to the file's mtime.
  set_times(meta, ref, sidecar.created_at, latest_message_time(messages, sidecar.updated_at), messages);
  meta.model = sidecar.model;
  return meta;
}

}  // namespace lirn::kiro
