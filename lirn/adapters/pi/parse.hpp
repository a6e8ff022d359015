#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"

// Reading one Pi or Oh My Pi session file: a "session" record, then "message" records
// that carry Pi-format messages.
namespace lirn::pi {

struct PiParse {
  std::optional<int64_t> tokens;            // the last "totalTokens" seen
  std::string cwd;                          // "" when the session record gives none
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  std::optional<std::string> id;            // the session record's id
  std::optional<std::string> model;         // the last model seen
  int64_t started_at = 0;                   // the session record's time, 0 = none
  int64_t last_message_at = 0;              // the latest message record time, 0 = none
  uint32_t unknown_lines = 0;
};

// Parses the session file at `path`. Throws lirn::Error with the system's text when the
// file cannot be opened; unusable lines are only counted. With images on, arms this
// thread's image budget for the parse unless it is armed already.
PiParse parse_pi_jsonl(const std::string& path, Images images);

// The session's metadata from its source reference and its parse.
SessionMeta build_meta(AgentId agent, const SessionFileRef& ref, const PiParse& parse);

}  // namespace lirn::pi
