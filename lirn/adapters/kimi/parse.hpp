#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"

// Reading one Kimi Code session: the main agent's wire log, the session's state file
// and the session index that records every session's working folder.
namespace lirn::kimi {

// What "state.json" says about a session; an empty title and zero times when it
// cannot be read. A stored title "New Session" counts as none.
struct KimiState {
  std::string title;
  int64_t created_at = 0;  // epoch ms, 0 = unknown
  int64_t updated_at = 0;

  friend bool operator==(const KimiState&, const KimiState&) = default;
};

struct ParseResult {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  uint32_t skipped = 0;                     // lines that could not be used
};

// Session id to working folder.
using CwdMap = std::unordered_map<std::string, std::string>;

// The folder holding `path`, read from its text alone: "a/b/" and "a/b" give "a", "a"
// gives "", "/a" gives "/"; none for "" and "/".
std::optional<std::string_view> parent_of(std::string_view path);

// The session folder of a wire log at "<session>/agents/main/wire.jsonl": the folder
// three levels up, when its name begins with "session_"; none otherwise.
std::optional<std::string> session_dir_of(std::string_view wire_path);

// The state of the session whose wire log is at `wire_path`. Never fails.
KimiState read_state(const std::string& wire_path);

// The working folder of every session named in the session index at `path`; a later
// line wins. Lines that are not JSON objects with text "sessionId" and "workDir" are
// passed over; an unreadable index gives an empty map.
CwdMap read_session_index(const std::string& path);

// Parses the wire log at `path` into user and assistant messages. Throws lirn::Error
// with the system's text when the file cannot be opened. With images on, arms this
// thread's image budget for the parse unless it is armed already.
ParseResult parse_kimi_wire(const std::string& path, Images images);

// The session's metadata from its source reference, state, working folder and messages.
SessionMeta build_meta(const SessionFileRef& ref, const KimiState& state, const std::string& cwd,
                       const std::vector<TranscriptMessage>& messages);

}  // namespace lirn::kimi
