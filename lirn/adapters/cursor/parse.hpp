#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"

// Parsing one Cursor agent transcript: roles and content parts only, with message
// times taken from the time tag Cursor writes into user text.
namespace lirn::cursor {

struct CursorParse {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  int64_t created = 0;                      // first positive user-record time, 0 = none
  int64_t updated = 0;                      // largest positive user-record time, 0 = none
  uint32_t skipped = 0;
};

// Parses the transcript at `path`. Throws lirn::Error with the system's text when the
// file cannot be opened; broken lines are counted in `skipped`. With images on, arms
// this thread's image budget for the parse unless it is armed already.
CursorParse parse_cursor_jsonl(const std::string& path, Images images);

// The session's metadata; the project path is recovered from the folder layout.
SessionMeta build_meta(const SessionFileRef& ref, const CursorParse& parse);

}  // namespace lirn::cursor
