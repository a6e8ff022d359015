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
  std::optional<std::string> session_id;    // from the header line, when there is one
  int64_t start = 0;                        // header start time, else first message time; 0 = none
  int64_t last = 0;                         // latest of the header's and the messages' times
  uint32_t skipped = 0;
};

// Replays the session file at `path`: only the last "$set" line with a message list
// counts. Throws lirn::Error with the system's text when the file cannot be opened;
// broken lines and elements are counted in `skipped`. With images on, arms this
// thread's image budget for the parse unless it is armed already.
GeminiParse parse_gemini_jsonl(const std::string& path, Images images);

// The session's metadata; `cwd` is the project's working directory ("" when unknown).
SessionMeta build_meta(const SessionFileRef& ref, const GeminiParse& parse, const std::string& cwd);

// Project folder name -> working directory, from the text of "projects.json". Empty
// when the text is not JSON (or nests too deep) or has no "projects" object.
std::map<std::string, std::string> project_dirs_from_json(std::string_view text);

}  // namespace lirn::gemini
