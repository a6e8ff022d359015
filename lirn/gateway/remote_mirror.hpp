#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lirn {
class Store;
}

// Local care of the remote mirrors: kept private to the owner, and cleaned up. Nothing
// here follows a symbolic link inside a mirror: such a link is at most removed itself,
// never walked through nor changed.
namespace lirn::gateway {

// Creates the mirror folder `mirror` and its parent, the index's "remotes" folder, each
// readable by the owner only (0700) whatever the umask, and takes the group and other
// bits off either when it exists already. None on success, else "cannot create cache dir
// <mirror>: <system text>".
std::optional<std::string> make_private_mirror(const std::string& mirror);

// Takes the group and other permission bits off every file and folder below `mirror`,
// never following a symbolic link (a link itself keeps its mode). Best effort: what
// cannot be opened or changed, or lies deeper than kTightenDepth folders, is left as it
// is, still closed to others by the private mirror folder.
void tighten_mirror(const std::string& mirror);
inline constexpr int kTightenDepth = 64;

// Removes the local copy in `mirror` of every sync path not in `present`, so that a
// store gone from the host leaves its mirror too. None on success, else the error text
// of the first copy that could not be inspected or removed. A copy reached only through
// a symbolic link or a non-folder is not inside the mirror and is left alone.
std::optional<std::string> remove_stale_copies(const std::string& mirror, const std::vector<std::string>& present);

// Removes every folder and symbolic link in the index's "remotes" folder that is not
// named after a stored remote host (enabled or not); plain files stay. When the stored
// hosts cannot be listed, removes nothing. Reports nothing.
void purge_orphan_caches(Store& store);

}  // namespace lirn::gateway
