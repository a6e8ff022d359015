#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"

// Parsing one Qoder CLI transcript: a tree of records of which only the active branch
// becomes messages, with streamed assistant chunks regrouped into one reply.
namespace lirn::qoder {

struct QoderParse {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  std::string custom_title;                 // "" when none
  std::string ai_title;
  std::string last_prompt;
  std::string cwd;  // worktree path, else relocated folder, else the last record's cwd
  std::optional<std::string> git_branch;
  std::optional<std::string> model;
  int64_t tokens = 0;   // each message id's usage counted once
  int64_t created = 0;  // first positive record time in replay order, 0 = none
  int64_t updated = 0;  // largest positive record time, 0 = none
  uint32_t skipped = 0;
};

// Parses the transcript at `path`. Throws lirn::Error with the system's text when the
// file cannot be opened; broken input is counted in `skipped`, never fatal. With images
// on, arms this thread's image budget for the parse unless it is armed already.
QoderParse parse_qoder_jsonl(const std::string& path, Images images);

}  // namespace lirn::qoder
