#pragma once

#include <optional>
#include <string>

// Reads that must stay inside one folder: a remote host's mirror, whose symbolic links
// were made on the host and may name anything on this machine. While a ConfinedReads
// scope is open on a thread, the agent-store reads on that thread (agent files, folder
// listings, SQLite stores) reach only what lies inside its folder once every link is
// resolved: a link out of it reads as a dangling link. Outside a scope, paths are read
// as given, links followed.
namespace lirn {

// Confines this thread's agent-store reads to `root` until it is destroyed. Scopes nest;
// the innermost one holds. The root is taken as given, its own links not resolved, so
// what is reached through a link to it or above it lies outside; none lets nothing be
// read (a mirror that is refused, or not there).
class ConfinedReads {
 public:
  explicit ConfinedReads(std::optional<std::string> root);
  ~ConfinedReads();
  ConfinedReads(const ConfinedReads&) = delete;
  ConfinedReads& operator=(const ConfinedReads&) = delete;

  // Whether `real`, a path with every link resolved, is the root or lies below it.
  bool holds(const std::string& real) const;

 private:
  std::optional<std::string> root_;
  ConfinedReads* outer_;
};

// Whether a ConfinedReads scope is open on this thread.
bool reads_confined();

// The path a read of `path` opens on this thread: `path` itself outside any scope;
// within one, its real path when that lies in the scope's folder. None otherwise, with
// errno set: ENOENT when it leads out of the folder (as a dangling link would), the
// resolution's own error when it cannot be resolved.
std::optional<std::string> confined_path(const std::string& path);

}  // namespace lirn
