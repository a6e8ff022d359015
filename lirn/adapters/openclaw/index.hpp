#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lirn/adapters/openclaw/rows.hpp"
#include "lirn/util/json.hpp"

// OpenClaw's "sessions.json": an object whose values describe sessions by their
// "sessionId" (who spawned them, their label, model and token total).
namespace lirn::openclaw {

using SessionIndex = std::unordered_map<std::string, Json>;
using SharedIndex = std::shared_ptr<const SessionIndex>;

// The entries of an index text by session id; among entries naming the same id, the
// one under the greatest key wins. None when the text is not a JSON object.
std::optional<SessionIndex> parse_session_index(std::string_view text);

// Whether the entry marks its session as spawned by another.
bool is_spawned(const Json& entry);

// The hint an entry gives: its label (else display name) as title, model, token total
// and update time.
RowHint hint_of_entry(const Json& entry);

}  // namespace lirn::openclaw
