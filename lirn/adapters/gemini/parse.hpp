#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"

// Replaying one Gemini CLI session file, and reading its projects map.
namespace lirn::gemini {

struct GeminiParse {
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  std::optional<std::string> session_id;    // from the metadata, when there is one
  std::optional<std::string> summary;       // the title the agent stored, trimmed
  std::optional<std::string> model;         // of the last message that names one
  int64_t tokens = 0;                       // each message id counted once; 0 = none
  int64_t start = 0;                        // header start time, else first message time; 0 = none
  int64_t last = 0;                         // latest of the header's and the messages' times
  uint32_t skipped = 0;
};

// Replays the session file at `path` as Gemini CLI loads it: after the metadata line,
// every message is a line of its own and a later line with the same "id" replaces
// the earlier one; "$set" merges metadata, and a non-empty "$set" message list
// replaces the whole list; "$rewindTo" drops that message and all after it. A file
// with no message lines and no rewind is the older form, where only the last "$set"
// message list counts and every message that is not the user's is the assistant's.
// Throws lirn::Error with the system's text when the file cannot be opened; broken
// lines and messages are counted in `skipped`. With images on, arms this thread's
// image budget for the parse unless it is armed already.
GeminiParse parse_gemini_jsonl(const std::string& path, Images images);

// The session's metadata; `cwd` is the project's working directory ("" when unknown).
SessionMeta build_meta(const SessionFileRef& ref, const GeminiParse& parse, const std::string& cwd);

// Project folder name -> working directory, from the text of "projects.json". Empty
// when the text is not JSON (or nests too deep) or has no "projects" object.
std::map<std::string, std::string> project_dirs_from_json(std::string_view text);

}  // namespace lirn::gemini
