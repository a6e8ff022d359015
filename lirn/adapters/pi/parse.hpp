#pragma once

#include <string>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/pi_session.hpp"
#include "lirn/model/records.hpp"

// Reading one Pi or Oh My Pi session file: a "session" header, then entries, of which
// "message" entries carry Pi-format messages.
namespace lirn::pi {

using PiParse = PiSessionParse;

// Parses the session file at `path`. From format version 2 on, when its entries carry
// ids, only the current branch is read (see pi_current_branch); an older file is read
// in file order. Throws lirn::Error with the system's text when the file cannot be
// opened; unusable lines are only counted. With images on, arms this thread's image
// budget for the parse unless it is armed already.
PiParse parse_pi_jsonl(const std::string& path, Images images);

// The session's metadata from its source reference and its parse.
SessionMeta build_meta(AgentId agent, const SessionFileRef& ref, const PiParse& parse);

}  // namespace lirn::pi
