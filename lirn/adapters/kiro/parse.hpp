#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"

// Reading one Kiro session: its JSON-lines transcript and the JSON sidecar beside it.
namespace lirn::kiro {

// What the sidecar file says about a session; empty texts and zero times when it
// cannot be read.
struct Sidecar {
  std::string cwd;
  std::string title;
  std::optional<std::string> model;
  int64_t created_at = 0;  // epoch ms, 0 = unknown
  int64_t updated_at = 0;

  friend bool operator==(const Sidecar&, const Sidecar&) = default;
};

struct ParseResult {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  uint32_t skipped = 0;                     // lines that could not be used
};

// The sidecar of the transcript at `path`: the same name ending in ".json" instead
// of ".jsonl". Never fails: one that is there but cannot be read is added to `unreadable`.
Sidecar read_sidecar(const std::string& path, std::vector<UnreadablePath>& unreadable);

// Parses the transcript at `path` into user and assistant messages. Throws lirn::Error
// with the system's text when the file cannot be opened. With images on, arms this
// thread's image budget for the parse unless it is armed already.
ParseResult parse_kiro_jsonl(const std::string& path, Images images);

// The session's metadata from its source reference, its sidecar and its messages.
SessionMeta build_meta(const SessionFileRef& ref, const Sidecar& sidecar,
                       const std::vector<TranscriptMessage>& messages);

}  // namespace lirn::kiro
