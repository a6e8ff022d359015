#pragma once

#include <string>
#include <string_view>

#include "lirn/adapters/discovery.hpp"

// Recovering a project path from the folder name Cursor gives a project (the path with
// every "/" written as "-"). The file system is probed on every call.
namespace lirn::cursor {

// The existing folder the slug names, trying components made of one, two, … words
// (depth first, shortest first, backing out of dead ends); without one, "/" and the
// slug with every "-" read as "/".
std::string decode_slug(std::string_view slug);

// The project path of a session file "<slug>/agent-transcripts/<conversation>/<file>";
// "" when the path has fewer folders above it (parent_of counts them).
std::string project_path_of(std::string_view session_path);

}  // namespace lirn::cursor
