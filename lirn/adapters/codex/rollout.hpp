#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/model/records.hpp"

// Reading one Codex rollout file (JSON lines) into a transcript and session facts.
namespace lirn::codex {

struct CodexParse {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  std::string cwd;                          // "" when unknown
  std::optional<std::string> git_branch;
  std::optional<std::string> model;
  std::optional<std::string> source;  // the originator as a label ("CLI", "exec", …)
  int64_t tokens = 0;                 // the last reported total, 0 when unknown
  int64_t created = 0;                // first positive record time, 0 = none
  int64_t updated = 0;                // largest positive record time, 0 = none
  uint32_t skipped = 0;
};

// The members indexing never reads: tool outputs and encrypted reasoning.
const JsonPrune& index_prune();

// Parses the rollout at `path` (plain or zstd-compressed); for indexing, through a
// reader that leaves out index_prune(). Throws lirn::Error with the system's text when
// the file cannot be opened; broken lines and unknown records are counted in
// `skipped`. With images on, arms this thread's image budget for the parse unless it
// is armed already.
CodexParse parse_rollout(const std::string& path, Images images, Purpose purpose = Purpose::Display);

// The same over the records of `reader`, whichever way it reads them.
CodexParse parse_rollout_records(JsonlReader& reader, Images images);

// The rollout's lines, decompressed when its name ends in ".zst".
LineReader rollout_lines(const std::string& path);

// A user text without a pasted-files preamble (only the request is kept) and without
// image markers, trimmed.
std::string clean_user_text(std::string_view text);


// The source label of a session's originator; none for "".
std::optional<std::string> source_label(std::string_view originator);

// The session's metadata from its source reference and its parse; archived when the
// path lies in `archived_dir` (a byte prefix test).
SessionMeta build_meta(const SessionFileRef& ref, const CodexParse& parse, std::string_view archived_dir);

}  // namespace lirn::codex
