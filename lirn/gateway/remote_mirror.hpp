#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/adapters/mirror_folder.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
class Store;
}

// Local care of the remote mirrors: kept private to the owner, and cleaned up. Lirn
// writes, changes modes and deletes only inside folders it made: the index's "remotes"
// folder and the mirrors in it, each reached from a descriptor of the folder above it
// without following a symbolic link, and taken for a host's mirror by the rule of
// mirror_folder.hpp that the reads follow too. Nothing here follows a link inside a
// mirror either: such a link is at most removed itself, never walked through nor
// changed; and nothing here changes or removes what lies at or below a mount point
// inside a mirror. Nothing here writes into a file that is there: what Lirn writes (the
// mark, a private copy) is a new file renamed into place, so that a file with other
// links keeps its content and mode under them, and a removal takes only the mirror's
// own name of it.
namespace lirn::gateway {

// Opens the mirror folder `mirror` ("<index folder>/remotes/<host>") of the index kept in
// `index_file` with the id `index_id`, creating it and "remotes" as needed, each readable
// by the owner only (0700) whatever the umask; an existing one is set so. What the mirror
// rule refuses is refused and left as it is (so no folder of the user's or of another
// index becomes a mirror); a folder it takes without this index's mark (unmarked, or
// taken back from an index no longer there) is marked for this index and host. The
// mirror's descriptor, else "cannot create cache dir <mirror>: <why>".
std::variant<fs::Fd, std::string> make_private_mirror(const std::string& mirror, const std::string& index_file,
                                                      const std::string& index_id);

// What tighten_mirror did not make private: the first failure, "cannot make <path>
// private: <why>", with how many more there were (none when everything it reached is
// private), and the mount points in the mirror it left as they are, for the copy to
// leave too.
struct Tightened {
  std::optional<std::string> failure;
  std::vector<std::string> left;
};

// Masks the mode of every file and folder below the open mirror folder `mirror` (named
// `path` in errors) to 0700: no group or other bits, no setuid, setgid or sticky bit.
// Each entry is opened without following a link (a link keeps its mode, and so does
// what it leads to); what lies deeper than kTightenDepth folders is left as it is,
// still closed to others by the private mirror folder. A mount point (with all below
// it) is left as it is, a failure. A file with other links is never changed in place:
// where its mode is not private, it is replaced by a private copy (same content and
// times), and its other names keep it as it was.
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

// Removes the mirror of `host`, a host the index no longer stores: "remotes/<host>" when
// the mirror rule takes it as this index's and it bears a mark for that host (this
// index's, or one it takes back from an index no longer there). Nothing else in
// "remotes" is looked at, so another host's mirror, orphaned or not, never goes with
// this one. Nothing goes while `host` is stored (added again meanwhile) or when the
// stored hosts or the index's id cannot be read; no folder without such a mark (a mirror
// of an earlier version, a user's folder), no link, nothing at or below a mount point
// inside it. The caller holds the host's lock. None on success (also when there is no
// such folder), else why something could not be removed, or, when `was_stored`, why the
// folder is left in place ("left <mirror> in place: <why>").
std::optional<std::string> remove_host_mirror(Store& store, const std::string& host, bool was_stored);

}  // namespace lirn::gateway
