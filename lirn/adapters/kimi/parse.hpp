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

// What the wire log's bookkeeping records say about the session; zero, empty or
// absent where they say nothing. Times are plausible epoch ms (0 = unknown).
struct WireFacts {
  int64_t started_at = 0;  // "metadata" "created_at", else the first record's "time"
  int64_t ended_at = 0;    // the latest record "time"
  std::string cwd;         // the last "config.update" "cwd"
  std::optional<std::string> model;  // the last "usage.record" "model"
  std::optional<int64_t> tokens;     // every "usage.record" "usage", summed; none without a positive one

  friend bool operator==(const WireFacts&, const WireFacts&) = default;
};

struct ParseResult {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  uint32_t skipped = 0;                     // lines that could not be used
  WireFacts wire;
};

// Session id to working folder.
using CwdMap = std::unordered_map<std::string, std::string>;

// The session index as read.
struct SessionIndex {
  CwdMap cwds;
  std::string error;  // why an index that exists could not be read; "" when it could
};


// The session folder of a wire log at "<session>/agents/main/wire.jsonl": the folder
// three levels up, when its name begins with "session_"; none otherwise.
std::optional<std::string> session_dir_of(std::string_view wire_path);

// The state of the session whose wire log is at `wire_path`. Never fails: a state file
// that is there but cannot be read is added to `unreadable`.
KimiState read_state(const std::string& wire_path, std::vector<UnreadablePath>& unreadable);

// The working folder of every session named in the session index at `path`; a later
// line wins. Lines that are not JSON objects with text "sessionId" and "workDir" are
// passed over; an index that is absent or cannot be read (not a regular file, larger
// than kSideFileCap) gives no folders.
SessionIndex read_session_index(const std::string& path);

// Parses the wire log at `path` into user and assistant messages. Throws lirn::Error
// with the system's text when the file cannot be opened. With images on, arms this
// thread's image budget for the parse unless it is armed already.
ParseResult parse_kimi_wire(const std::string& path, Images images);

// The session's metadata from its source reference, state, working folder (from the
// session index; "" when it names none), messages and the wire log's bookkeeping.
SessionMeta build_meta(const SessionFileRef& ref, const KimiState& state, const std::string& cwd,
                       const std::vector<TranscriptMessage>& messages, const WireFacts& wire = {});

}  // namespace lirn::kimi
