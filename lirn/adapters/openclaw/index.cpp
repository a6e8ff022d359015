/*
 * Reads the sessions.json text into a map from session id to entry, and reads from one entry
 * whether it was spawned and what hint it gives a listed row.
 */
#include "lirn/adapters/openclaw/index.hpp"

#include <cstdint>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/tokens.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::openclaw {
namespace {

using json::member;
using json::string_member;

// None when string_member finds no string under the key; otherwise the text with any invalid UTF-8
// made valid.
std::optional<std::string> valid_string(const Json& entry, const char* key) {
  const std::string* s = string_member(entry, key);
  return s != nullptr ? std::optional<std::string>(utf8::to_valid(*s)) : std::nullopt;
}

}  // namespace

std::optional<SessionIndex> parse_session_index(std::string_view text) {
  MendedStrings mended;
  const auto value = parse_json_line(text, &mended);
  // A line that fails to parse, or parses to an array or scalar, gives no index at all, which is
  // not the same as an empty one.
  if (!value || !value->is_object()) return std::nullopt;
  SessionIndex out;
  for (const auto& [key, entry] : value->items()) {  // ascending key order
    // An id the mend rewrote names no session as written: nothing is found by it.
    const std::string* id = string_member(entry, "sessionId");
    if (id != nullptr && !mended.contains(*id)) out.insert_or_assign(*id, entry);
  }
  return out;
}

bool is_spawned(const Json& entry) {
  const std::string* by = string_member(entry, "spawnedBy");
  return by != nullptr && !by->empty();
}

RowHint hint_of_entry(const Json& entry) {
  RowHint hint;
  hint.title = valid_string(entry, "label");
  // Only a missing or non-string label falls back to displayName; an empty label string still
  // counts as the title.
  if (!hint.title) hint.title = valid_string(entry, "displayName");
  hint.model = valid_string(entry, "model");
  hint.tokens = count_member(entry, "totalTokens");
  // updated_at is set through norm_ms only when updatedAt reads as an integer; otherwise it keeps
  // its default.
  if (const auto updated = json::int64_member(entry, "updatedAt")) hint.updated_at = norm_ms(*updated);
  return hint;
}

}  // namespace lirn::openclaw
