#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/util/fs.hpp"

// The one rule that decides which folder is a remote host's mirror, for the reads of an
// index refresh and the writes of a sync alike: "<index folder>/remotes/<host>", with
// "remotes" and the mirror real folders reached without a link, and the mirror marked
// for this host by this index (or by an index no longer there), or left unmarked (or
// marked by an earlier version) while it holds only what lies on a sync path or below
// one. Every folder here is opened from a descriptor of the folder above it; no link is
// ever followed.
namespace lirn {

// The file Lirn writes into each mirror it makes, naming the index and the host.
inline constexpr std::string_view kMirrorMark = ".lirn-mirror";

// Whose mirror a folder is meant to be: an index, by the id it keeps and its file, and
// a host.
struct MirrorOwner {
  std::optional<std::string> index_id;  // none for an index without one, which marks nothing
  std::string index_file;               // the index's path; its folder holds "remotes"
  std::string host;
};

// The content of the mark that names the index `index_id` kept in the file `index_file`
// (a name in the index folder) and the host `host`.
std::string mirror_mark_text(std::string_view index_id, std::string_view index_file, std::string_view host);

// What the mark of a folder says.
struct MirrorMark {
  enum class Kind {
    None,     // no mark
    Earlier,  // a file of one link naming no index: the mark of an earlier version, or not Lirn's
    Names,    // a mark naming `index_id`, maybe `index_file`, and `host` (with other links too:
              // a hard-link backup's)
    Refused,  // no file Lirn wrote (a link, a folder, a file of other links naming no index,
              // ...): `why` says what it is
  };
  Kind kind = Kind::None;
  std::string index_id;
  // The index file's name in the index folder; none in a mark of the version before
  // marks named it, which names the index by its id alone.
  std::optional<std::string> index_file;
  std::string host;
  std::string why;
};
// Reads the mark in the open folder `dir` (the folder `path`) without following a link.
MirrorMark read_mirror_mark(int dir, const std::string& path);

// Opens the folder `name` in the open folder `parent` without following a link; errno in
// `err` on failure.
fs::Fd open_folder(int parent, const std::string& name, int& err);

// Why `name` in `parent` (shown as `path`), which could not be opened as a folder
// without following a link (errno `err`), is no folder a mirror may be in: a link, a
// file or another kind named with `path`, else the system's text.
std::string not_a_folder(int parent, const std::string& name, const std::string& path, int err);

// How a folder the rule takes is `owner`'s mirror.
enum class MirrorTitle {
  Marked,     // its mark names this index, by its id and file, and the host
  Reclaimed,  // marked for the host by an index no longer there (its file gone, or
              // keeping another id: rebuilt, say), or by the version before marks named
              // the file with this index's id: this index's, to be marked anew
  Unmarked,   // no mark of an index, and only what lies on sync paths: to be marked
};

// Why the open folder `dir` (the mirror `path`) is not `owner`'s mirror, saying what the
// user can do where a mark of another's stands in the way; none when it is, with
// `title` telling how. A mark for the host naming another index file that is still there
// and keeps the id the mark names is refused (a second index in the same folder, or a
// copy of the index beside it): that file is read without a write. An unmarked folder is
// taken only when every entry lies on a sync path or below one (folders on the way are
// walked, a link on the way is taken as it is); the first one that does not is named.
std::optional<std::string> mirror_refusal(int dir, const std::string& path, const MirrorOwner& owner,
                                          MirrorTitle& title);

// A host's mirror as a read finds it, checked by the rule above each time.
struct MirrorReach {
  enum class State { Absent, Refused, Reached };
  State state = State::Absent;
  // Reached: the mirror as reached, the real path of the index folder (whose place is the
  // user's choice) joined with "remotes" and the mirror's name, and no link resolved
  // further. Reads are confined to it; a link swapped in later at either level leads out.
  std::string root;
  std::string why;  // Refused: why, as a sync would refuse it
};
// Checks `mirror` ("<index folder>/remotes/<host>") for `owner`. Absent when it, "remotes"
// or the index folder is not there; creates and changes nothing.
MirrorReach reach_mirror(const std::string& mirror, const MirrorOwner& owner);

}  // namespace lirn
