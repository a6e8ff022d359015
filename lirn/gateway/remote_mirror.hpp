#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/util/fs.hpp"

namespace lirn {
class Store;
}

// Local care of the remote mirrors: kept private to the owner, and cleaned up. Lirn
// writes, changes modes and deletes only inside folders it made: the index's "remotes"
// folder and the mirrors in it, each reached from a descriptor of the folder above it
// without following a symbolic link. Nothing here follows a link inside a mirror
// either: such a link is at most removed itself, never walked through nor changed; and
// nothing here changes or removes what lies at or below a mount point inside a mirror.
namespace lirn::gateway {

// The file Lirn puts in each mirror folder it makes; only a folder holding it (a
// regular file, not a link) is ever purged as the mirror of a host no longer stored.
inline constexpr std::string_view kMirrorMark = ".lirn-mirror";

// Opens the mirror folder `mirror` ("<index folder>/remotes/<host>"), creating it and
// "remotes" as needed, each readable by the owner only (0700) whatever the umask; an
// existing one is set so. A "remotes" or mirror that is a link or no folder is refused,
// and so is a folder without the mark that holds anything but the agent folders a
// mirror holds (so no folder of the user's becomes a mirror). The mirror's descriptor,
// else "cannot create cache dir <mirror>: <why>".
std::variant<fs::Fd, std::string> make_private_mirror(const std::string& mirror);

// What tighten_mirror did not make private: the first failure, "cannot make <path>
// private: <why>", with how many more there were (none when everything it reached is
// private), and the paths in the mirror it left as they are, for the copy to leave too.
struct Tightened {
  std::optional<std::string> failure;
  std::vector<std::string> left;
};

// Masks the mode of every file and folder below the open mirror folder `mirror` (named
// `path` in errors) to 0700: no group or other bits, no setuid, setgid or sticky bit.
// Each entry is opened without following a link (a link keeps its mode, and so does
// what it leads to); what lies deeper than kTightenDepth folders is left as it is,
// still closed to others by the private mirror folder. A mount point (with all below
// it) and a file with other links are left as they are, each a failure.
Tightened tighten_mirror(int mirror, const std::string& path);
inline constexpr int kTightenDepth = 64;

// Removes the local copy in the open mirror folder `mirror` (named `path` in errors)
// of every sync path not in `present`, so that a store gone from the host leaves its
// mirror too. None on success, else the error text of the first copy that could not be
// inspected or removed. A copy reached only through a symbolic link or a non-folder is
// not inside the mirror and is left alone; a mount point on the way or inside is left
// with everything below it, and fails the removal.
std::optional<std::string> remove_stale_copies(int mirror, const std::string& path,
                                               const std::vector<std::string>& present);

// Removes every mirror Lirn made (a folder holding kMirrorMark) in the index's "remotes"
// folder that is not named after a stored remote host (enabled or not), and the
// unmarked mirror of `removed`, a host just removed, when it holds only agent folders
// (a mirror made before mirrors were marked). Never follows a link, never removes
// anything else, nor anything at or below a mount point inside a mirror. When the
// stored hosts cannot be listed, removes nothing. None on success (also without a
// "remotes" folder), else why something could not be removed.
std::optional<std::string> purge_orphan_caches(Store& store, std::optional<std::string_view> removed = std::nullopt);

}  // namespace lirn::gateway
