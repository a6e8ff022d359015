#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/json_repair.hpp"
#include "lirn/adapters/pi_format.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/json.hpp"

// The Pi session format that Pi, Oh My Pi and OpenClaw write: a "session" header, then
// entries ("message", "compaction", "model_change", ...) that from version 2 on carry
// an "id" and a "parentId" and so form a tree; going back to an earlier point and on
// from there leaves the abandoned branch in the file.
namespace lirn {

// What one session's events give, once rendered.
struct PiSessionParse {
  std::optional<int64_t> tokens = {};            // the renderer's last token total
  std::string cwd = {};                          // the header's "cwd"; "" when none
  std::vector<TranscriptMessage> messages = {};  // numbered 0 to n-1
  std::optional<std::string> id = {};            // the header's non-empty "id"
  std::optional<std::string> model = {};         // the last model that answered (or was switched to)
  std::optional<std::string> name = {};          // the name a "session_info" entry gave, trimmed
  int64_t started_at = 0;                        // the header's time, 0 = none
  int64_t updated_at = 0;                        // the latest message or summary time, 0 = none
  uint32_t unknown_lines = 0;                    // unusable lines and unrecognised entries
};

// The events of a JSON-lines session file in file order, and the lines that were not
// JSON (or could not be read). Throws lirn::Error when the file cannot be opened.
struct PiEvents {
  std::vector<Json> events;
  uint32_t skipped = 0;
  MendedStrings mended;  // the strings the mend rewrote in them
};
PiEvents read_pi_events(const std::string& path);

// The header (the first "session" event) and then the current branch: the events at
// `order` when given (indexes into `events`), else the chain of "parentId" links from
// the last event that has an "id" up to the root, root first. Off-branch events are
// dropped; an index named twice yields a null event the second time.
std::vector<Json> pi_current_branch(std::vector<Json> events, const std::optional<std::vector<size_t>>& order);

// Renders events in the given order into messages and session facts; unrecognised
// entries are counted, never fatal. An id the mend rewrote (options.mended) is no id:
// the session is then named by its file or row. With images on, arms this thread's image budget
// for the call unless it is armed already.
PiSessionParse render_pi_session(const std::vector<Json>& events, const PiRenderOptions& options);

}  // namespace lirn
