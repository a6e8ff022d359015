#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/model/records.hpp"

// Parsing one Claude Code transcript file into messages and session facts.
namespace lirn::claude {

// Whether records marked "isSidechain" (subagent lines inside a session file) are used.
enum class Sidechains { Drop, Keep };

struct ParseResult {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  std::string title;                        // "Untitled" when nothing gives one
  std::string cwd;                          // "" when none was seen
  std::optional<std::string> git_branch;
  std::optional<std::string> model;
  int64_t tokens = 0;   // each message's reported usage counted once
  int64_t created = 0;  // first positive record time, 0 = none
  int64_t updated = 0;  // largest positive record time, 0 = none
  uint32_t skipped = 0;
};

using lirn::Purpose;

// The members indexing never reads: tool results and their copies, image bytes and
// thinking signatures, most of a transcript's bytes.
const JsonPrune& index_prune();

// Parses the transcript at `path`; for indexing, through a reader that leaves out
// index_prune(). Throws lirn::Error with the system's text when the file cannot be
// opened; broken lines are counted in `skipped`, never fatal. With images on, arms this
// thread's image budget for the parse unless it is armed already.
ParseResult parse_claude_jsonl(const std::string& path, Sidechains sidechains, Images images,
                               Purpose purpose = Purpose::Display);

// The same over the records of `reader`, whichever way it reads them.
ParseResult parse_claude_records(JsonlReader& reader, Sidechains sidechains, Images images, Purpose purpose);

// The session's metadata from its source reference and its parse.
SessionMeta build_meta(const SessionFileRef& ref, const ParseResult& parse);

}  // namespace lirn::claude
