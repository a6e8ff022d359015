#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lirn {
class Store;
}

// Local clean-up of the remote mirrors. Nothing here follows a symbolic link: a link
// inside "remotes" is at most removed itself, never walked through.
namespace lirn::gateway {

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
