#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/grok/group.hpp"
#include "lirn/model/records.hpp"

// Reading one Grok Build session: "summary.json" and the replay of "updates.jsonl".
namespace lirn::grok {

// What "summary.json" says; every field empty when the file or the key is missing.
struct Summary {
  std::string cwd;
  std::string title;  // as stored, not trimmed
  std::vector<std::string> git_remotes;
  std::optional<std::string> head_branch;
  std::optional<std::string> model;
  int64_t created_at = 0;  // epoch ms, 0 = unknown
  int64_t updated_at = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};

struct ParseResult {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  uint32_t skipped = 0;                     // lines that could not be used
};

// The summary beside the "updates.jsonl" at `updates_path`. Never fails: one that is
// there but cannot be read is added to `unreadable`.
Summary read_summary(const std::string& updates_path, std::vector<UnreadablePath>& unreadable);

// Replays the update stream at `path` into messages. Throws lirn::Error with the
// system's text when the file cannot be opened. With images on, arms this thread's
// image budget for the parse unless it is armed already.
ParseResult parse_grok_updates(const std::string& path, Images images);

// The session's metadata.
SessionMeta build_meta(const SessionFileRef& ref, const Summary& summary, const std::vector<TranscriptMessage>& messages,
                       const std::string& grok_root, const GroupCtx& ctx);

}  // namespace lirn::grok
