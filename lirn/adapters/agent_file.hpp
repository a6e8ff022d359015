#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lirn/util/fs.hpp"

// Opening files that live in an agent's store. The agent, or anyone who can write
// there, may swap a file for a named pipe, a device or a link to one between listing
// and parsing; none of these may block or exhaust a scan.
namespace lirn {

// Side files (indexes, metadata, project maps) are small; a larger one is refused.
inline constexpr size_t kSideFileCap = size_t{16} << 20;

// Opens `path` read-only without blocking on a FIFO or device, and keeps it only when
// the descriptor is a regular file; within a ConfinedReads scope, only inside its
// folder. Throws lirn::Error: the system's text, or "not a regular file".
fs::Fd open_agent_file(const std::string& path);

// Reads a whole side file opened as open_agent_file does. Throws lirn::Error as it
// does, or "larger than N bytes" when the file holds more than `cap` bytes.
std::string read_agent_side_file(const std::string& path, size_t cap = kSideFileCap);

// The same, for a side file an agent may not have written: none when nothing is there
// (the open fails with ENOENT or ENOTDIR; within a ConfinedReads scope, a link out of its
// folder too). One that is there but cannot be read throws as read_agent_side_file does.
std::optional<std::string> read_side_file_if_there(const std::string& path, size_t cap = kSideFileCap);

}  // namespace lirn
