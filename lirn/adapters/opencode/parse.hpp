#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/sqlite.hpp"

// Reading one OpenCode session's messages out of its store.
namespace lirn::opencode {

struct ParsedOc {
  SessionMeta meta;
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  uint32_t skipped = 0;
};

// The session `ref` names, read from whichever of `db_paths` its path names. Throws
// lirn::Error when the store is not one of `db_paths`, cannot be opened, or lacks the
// session; unreadable rows are skipped (some counted), never fatal.
ParsedOc parse(const std::vector<std::string>& db_paths, const SessionFileRef& ref, Images images);

// The messages of a session stored in "session_message".
std::vector<TranscriptMessage> parse_v2_messages(sql::Connection& conn, const std::string& session_id,
                                                 Images images, uint32_t& skipped);
// The messages of a session stored in "message" and "part".
std::vector<TranscriptMessage> parse_v1_messages(sql::Connection& conn, const std::string& session_id,
                                                 Images images, uint32_t& skipped);

}  // namespace lirn::opencode
