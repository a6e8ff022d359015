#include "lirn/gateway/remote_mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "lirn/adapters/remote.hpp"
#include "lirn/gateway/remote_sync.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/new_file.hpp"

namespace lirn::gateway {
namespace {

namespace stdfs = std::filesystem;

// Opens the folder `name` in `parent` (shown as `path`), created 0700 when missing;
// refuses a link or a non-folder with the reason in `why`.
fs::Fd own_folder(int parent, const std::string& name, const std::string& path, std::string& why) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    why = std::strerror(errno);
    return {};
  }
  int err = 0;
  fs::Fd fd = open_folder(parent, name, err);
  if (!fd) why = not_a_folder(parent, name, path, err);
  return fd;
}

// Sets the open folder `dir` to 0700: a new folder has 0700 less the umask, an
// existing one what it had. Errno on failure, else 0.
int make_private(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return errno;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir, 0700) != 0) return errno;
  return 0;
}

// Marks the open folder `mirror` as the mirror of `host` for the index `index_id` kept
// in the file named `index_file`. The mark is written as a new file and renamed into
// place, so that whatever stood there (an earlier mark, a file of the user's linked in
// meanwhile) is replaced, never written through. Errno on failure.
int mark(int mirror, std::string_view index_id, std::string_view index_file, std::string_view host) {
  int err = 0;
  fs::NewFile file = fs::NewFile::create(mirror, std::string(kMirrorMark), 0600, err);
  if (!file) return err;
  if ((err = file.write(mirror_mark_text(index_id, index_file, host))) != 0) return err;
  return file.commit();
}

// What the walks below leave as it is: a mount point inside a mirror, with everything
// below it, so that nothing on another file system (or another mount of the same one,
// as a bind mount is) is changed or deleted through the mirror.
constexpr std::string_view kMountLeft = "a mount point, which Lirn leaves as it is with everything below it";

// An entry as the walks see it, a link never followed.
struct Entry {
  mode_t mode = 0;
  nlink_t links = 0;
  bool mount = false;  // the root of a mount (where the kernel cannot say: on another device)
};

// Reads `name` in `parent` (the empty name: `parent` itself) without following a link
// or setting off an automount; `dev` is the mirror's device. Errno on failure, else 0.
int read_entry(int parent, const char* name, dev_t dev, Entry& entry) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(parent, name, flags, STATX_TYPE | STATX_MODE | STATX_NLINK, &sx) != 0) return errno;
  entry.mode = sx.stx_mode;
  entry.links = sx.stx_nlink;
  // The kernel tells the root of a mount, a bind mount of a folder on the same file
  // system included. A device number tells one only where the kernel does not: an
  // overlay gives each file the device of the layer it lies on, not its folder's.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    entry.mount = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    entry.mount = makedev(sx.stx_dev_major, sx.stx_dev_minor) != dev;
  }
  return 0;
}

// The device of the open folder `dir`; errno in `err` when it cannot be read.
dev_t device_of(int dir, int& err) {
  struct stat st {};
  err = ::fstat(dir, &st) == 0 ? 0 : errno;
  return st.st_dev;
}

// What a removal could not remove: the failure that stopped it, or the first mount
// point it left (it goes on past one, leaving the folders above it in place).
struct Removal {
  int err = 0;
  std::string mount;

  std::string why() const { return err != 0 ? std::strerror(err) : fmt::format("{} is {}", mount, kMountLeft); }
};

bool remove_entry(int parent, const std::string& name, const std::string& path, dev_t dev, Removal& removal);

// Removes everything in the open folder `dir` (shown as `path`), a link as itself,
// staying on the mirror's device `dev`. True when it is empty; else why in `removal`.
bool empty_folder(int dir, const std::string& path, dev_t dev, Removal& removal) {
  std::vector<std::string> names;
  if (const int err = fs::list_names(dir, names); err != 0) {
    removal.err = err;
    return false;
  }
  bool emptied = true;
  for (const auto& name : names) {
    if (remove_entry(dir, name, fs::join(path, name), dev, removal)) continue;
    if (removal.err != 0) return false;
    emptied = false;
  }
  return emptied;
}

// Removes `name` in `parent` (shown as `path`): a folder with everything in it, anything
// else (a link too) by itself; a mount point is left (noted in `removal`), and so is
// everything above it. What is gone already counts as removed. True when it is gone.
bool remove_entry(int parent, const std::string& name, const std::string& path, dev_t dev, Removal& removal) {
  const auto failed = [&](int err) {
    if (err == ENOENT) return true;
    removal.err = err;
    return false;
  };
  const auto left = [&] {
    if (removal.mount.empty()) removal.mount = path;
    return false;
  };
  Entry entry;
  if (const int err = read_entry(parent, name.c_str(), dev, entry); err != 0) return failed(err);
  if (entry.mount) return left();
  if (!S_ISDIR(entry.mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || failed(errno);
  int err = 0;
  const fs::Fd dir = open_folder(parent, name, err);
  if (!dir) return failed(err);
  // What was opened, in case a mount took the folder's place meanwhile.
  if ((err = read_entry(dir.get(), "", dev, entry)) != 0) return failed(err);
  if (entry.mount) return left();
  // A folder its owner may not change (the host's was read-only when the copy made it,
  // and the copy keeps an existing folder's mode) is opened to the owner first: it goes
  // with everything in it.
  if ((entry.mode & S_IRWXU) != S_IRWXU && ::fchmod(dir.get(), (entry.mode & 07777) | S_IRWXU) != 0) {
    return failed(errno);
  }
  if (!empty_folder(dir.get(), path, dev, removal)) return false;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || failed(errno);
}

// The failures of one tightening: the first one's text and how many there were, and
// what it left as it is.
struct Tightening {
  dev_t dev = 0;  // the mirror's device
  std::optional<std::string> first;
  size_t failures = 0;
  std::vector<std::string> left;

  void fail(const std::string& path, std::string_view why) {
    if (failures++ == 0) first = fmt::format("cannot make {} private: {}", path, why);
  }
  // A mount point: neither it nor what lies below it is changed, by the tightening or
  // by the copy.
  void leave(const std::string& path, const std::string& rel) {
    fail(path, fmt::format("it is {}", kMountLeft));
    left.push_back(rel);
  }
  std::optional<std::string> result() const {
    if (failures <= 1) return first;
    return fmt::format("{} (and {} more)", *first, failures - 1);
  }
};

constexpr mode_t kPrivate = 0700;
// The entry's mode is not private: bits beyond the owner's.
bool loose(mode_t mode) { return (mode & 07777 & ~kPrivate) != 0; }

// Opens a file or named pipe to change its mode: for reading, else, for a file its
// owner may only write, for writing (which changes nothing in it). Never a link, never
// blocking on a pipe, never a controlling terminal.
fs::Fd open_to_change(int parent, const char* name) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  fs::Fd fd(::openat(parent, name, O_RDONLY | kFlags));
  if (!fd && errno == EACCES) fd = fs::Fd(::openat(parent, name, O_WRONLY | kFlags));
  return fd;
}

// Replaces the file `name` in `parent`, open for reading as `from`, by a private copy:
// the same content and times, the owner's bits of its mode, and no other link. Its
// other names keep the file as it was. Errno on failure; 0 also when another file has
// taken the name meanwhile, which the next sync sees.
int replace_by_private_copy(int parent, const std::string& name, int from) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return errno;
  int err = 0;
  fs::NewFile copy = fs::NewFile::create(parent, name, st.st_mode & kPrivate, err);
  if (!copy) return err;
  int64_t copied = 0;
  if ((err = fs::copy_range(from, copy.fd(), copied, st.st_size)) != 0) return err;
  // The host's time stays, so that the copy's next round sees the file unchanged.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(copy.fd(), times) != 0) return errno;
  struct stat now {};
  if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return 0;
  return copy.commit();
}

// Masks one entry that is neither a folder nor a link, found with the mode `mode`. A
// file with other links (a hard-link backup's, or one of the user's linked in) is never
// changed in place: it is replaced by a private copy, its other names left as they are.
void tighten_entry(int parent, const std::string& name, const std::string& path, const std::string& rel, mode_t mode,
                   Tightening& t) {
  if (!S_ISREG(mode) && !S_ISFIFO(mode)) {
    // Opening a device or socket could act on it: it is left as it is.
    t.fail(path, fmt::format("{} cannot be opened to change its mode", fs::kind_of(mode)));
    return;
  }
  const fs::Fd fd = open_to_change(parent, name.c_str());
  if (!fd) {
    // Gone, or a link took its place: nothing of the mirror's is left open.
    if (errno != ENOENT && errno != ELOOP) t.fail(path, std::strerror(errno));
    return;
  }
  Entry entry;
  if (const int err = read_entry(fd.get(), "", t.dev, entry); err != 0) {
    t.fail(path, std::strerror(err));
  } else if (!S_ISREG(entry.mode) && !S_ISFIFO(entry.mode)) {
    return;  // something else took its place since it was listed: the next sync sees it
  } else if (entry.mount) {
    t.leave(path, rel);  // taken since it was listed
  } else if (!loose(entry.mode)) {
    return;
  } else if (entry.links > 1 && S_ISFIFO(entry.mode)) {
    t.fail(path, fmt::format("it has {} links, so it may be a named pipe outside the mirror too, which Lirn leaves as "
                             "it is",
                             entry.links));
  } else if (entry.links > 1) {
    // A file its owner may only write was opened for writing, which no copy can read.
    const bool readable = (::fcntl(fd.get(), F_GETFL) & O_ACCMODE) != O_WRONLY;
    const int err = readable ? replace_by_private_copy(parent, name, fd.get()) : EACCES;
    if (err != 0) {
      t.fail(path, fmt::format("it has {} links, and no private copy of it can be made: {}", entry.links,
                               std::strerror(err)));
    }
  } else if (::fchmod(fd.get(), entry.mode & kPrivate) != 0) {
    t.fail(path, std::strerror(errno));
  }
}

// Masks the entries of the open folder `dir` (named `path`, `rel` in the mirror) and the
// folders below it, `depth` folders below the mirror. Holds one descriptor per level.
void tighten_entries(int dir, const std::string& path, const std::string& rel, int depth, Tightening& t) {
  std::vector<std::string> names;
  if (const int err = fs::list_names(dir, names); err != 0) {
    t.fail(path, std::strerror(err));
    return;
  }
  for (const auto& name : names) {
    const std::string entry_path = fs::join(path, name);
    const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
    Entry entry;
    if (const int err = read_entry(dir, name.c_str(), t.dev, entry); err != 0) {
      if (err != ENOENT) t.fail(entry_path, std::strerror(err));
      continue;
    }
    if (S_ISLNK(entry.mode)) continue;
    if (entry.mount) {
      t.leave(entry_path, entry_rel);
      continue;
    }
    if (!S_ISDIR(entry.mode)) {
      if (loose(entry.mode)) tighten_entry(dir, name, entry_path, entry_rel, entry.mode, t);
      continue;
    }
    int err = 0;
    const fs::Fd sub = open_folder(dir, name, err);
    if (!sub) {
      // A folder its owner may not read cannot be opened, nor what it holds checked.
      if (err != ENOENT && err != ELOOP) t.fail(entry_path, std::strerror(err));
      continue;
    }
    // What was opened, in case a mount took the folder's place meanwhile.
    if ((err = read_entry(sub.get(), "", t.dev, entry)) != 0) {
      t.fail(entry_path, std::strerror(err));
      continue;
    }
    if (entry.mount) {
      t.leave(entry_path, entry_rel);
      continue;
    }
    if (loose(entry.mode) && ::fchmod(sub.get(), entry.mode & kPrivate) != 0) t.fail(entry_path, std::strerror(errno));
    if (depth < kTightenDepth) tighten_entries(sub.get(), entry_path, entry_rel, depth + 1, t);
  }
}

enum class Create { No, Yes };

// The index's "remotes" folder at `remotes`, opened from the folder above it without
// following a link there, and created first when `create` says so. Sets `why` when it
// cannot be opened or is refused; leaves it empty when there is none and none is made.
fs::Fd open_remotes(const std::string& remotes, Create create, std::string& why) {
  const stdfs::path path(remotes);
  const std::string above = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
  // The index's own folder, its place the user's choice: a link to it is followed.
  fs::Fd index_folder(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!index_folder) {
    if (create == Create::Yes || errno != ENOENT) why = std::strerror(errno);
    return {};
  }
  const std::string name = path.filename();
  int err = 0;
  if (create == Create::Yes) {
    fs::Fd fd = own_folder(index_folder.get(), name, remotes, why);
    if (fd && (err = make_private(fd.get())) != 0) {
      why = std::strerror(err);
      return {};
    }
    return fd;
  }
  fs::Fd fd = open_folder(index_folder.get(), name, err);
  if (!fd && err != ENOENT) why = not_a_folder(index_folder.get(), name, remotes, err);
  return fd;
}

}  // namespace

std::variant<fs::Fd, std::string> make_private_mirror(const std::string& mirror, const std::string& index_file,
                                                      const std::string& index_id) {
  const auto failed = [&](std::string_view why) { return fmt::format("cannot create cache dir {}: {}", mirror, why); };
  const stdfs::path path(mirror);
  std::error_code ec;
  // The index's own folder, there already beside an open index.
  if (const auto above = path.parent_path().parent_path(); !above.empty()) stdfs::create_directories(above, ec);
  if (ec) return failed(std::strerror(ec.value()));
  std::string why;
  const fs::Fd remotes = open_remotes(path.parent_path(), Create::Yes, why);
  if (!remotes) return failed(why);
  const std::string host = path.filename();
  fs::Fd dir = own_folder(remotes.get(), host, mirror, why);
  if (!dir) return failed(why);
  MirrorTitle title = MirrorTitle::Unmarked;
  if (auto refused = mirror_refusal(dir.get(), mirror, MirrorOwner{index_id, index_file, host}, title)) {
    return failed(*refused);
  }
  int err = make_private(dir.get());
  if (err == 0 && title != MirrorTitle::Marked) {
    err = mark(dir.get(), index_id, stdfs::path(index_file).filename().string(), host);
  }
  if (err != 0) return failed(std::strerror(err));
  return dir;
}

Tightened tighten_mirror(int mirror, const std::string& path) {
  Tightening t;
  int err = 0;
  t.dev = device_of(mirror, err);
  if (err != 0) {
    t.fail(path, std::strerror(err));
  } else {
    tighten_entries(mirror, path, "", 1, t);
  }
  return {t.result(), std::move(t.left)};
}

std::optional<std::string> remove_stale_copies(int mirror, const std::string& path,
                                               const std::vector<std::string>& present) {
  int err = 0;
  const dev_t dev = device_of(mirror, err);
  if (err != 0) return fmt::format("cannot inspect stale cache {}: {}", path, std::strerror(err));
  for (const auto& sync_path : all_sync_paths()) {
    if (std::find(present.begin(), present.end(), sync_path) != present.end()) continue;
    const std::string local = fs::join(path, sync_path);
    // Down to the copy's folder, each step a real folder: a link or a file on the way
    // means the copy is not inside the mirror.
    fs::Fd step;
    int folder = mirror;
    std::string_view rest = sync_path;
    std::string step_path = path;
    bool inside = true;
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      const std::string name(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      step_path = fs::join(step_path, name);
      fs::Fd next(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
          return fmt::format("cannot inspect stale cache {}: {}", local, std::strerror(errno));
        }
        inside = false;
        break;
      }
      Entry entry;
      if (const int read = read_entry(next.get(), "", dev, entry); read != 0) {
        return fmt::format("cannot inspect stale cache {}: {}", local, std::strerror(read));
      }
      if (entry.mount) return fmt::format("cannot remove stale cache {}: {} is {}", local, step_path, kMountLeft);
      step = std::move(next);
      folder = step.get();
    }
    if (!inside) continue;
    const std::string name(rest);
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fmt::format("cannot inspect stale cache {}: {}", local, std::strerror(errno));
    }
    // A folder goes with everything in it; links inside are removed as links.
    Removal removal;
    if (!remove_entry(folder, name, local, dev, removal)) {
      return fmt::format("cannot remove stale cache {}: {}", local, removal.why());
    }
  }
  return std::nullopt;
}

std::optional<std::string> remove_host_mirror(Store& store, const std::string& host, bool was_stored) {
  // Not a host name: no folder is ever its mirror.
  const auto path = remote_mirror_folder(store.path(), host);
  if (!path) return std::nullopt;
  try {
    const auto hosts = store.list_remote_hosts();
    if (std::any_of(hosts.begin(), hosts.end(), [&](const RemoteHost& one) { return one.name == host; })) {
      return std::nullopt;  // added again since: its mirror is its own once more
    }
  } catch (const std::exception&) {
    // Without the list the host cannot be known to be gone: leave its mirror for later.
    return std::nullopt;
  }
  // Without its id, the index can tell no mirror its own.
  const auto index_id = store.index_id();
  if (!index_id) return std::nullopt;
  const auto left = [&](std::string_view why) {
    return was_stored ? std::optional(fmt::format("left {} in place: {}", *path, why)) : std::nullopt;
  };
  std::string why;
  const std::string remotes_path = stdfs::path(*path).parent_path().string();
  const fs::Fd remotes = open_remotes(remotes_path, Create::No, why);
  if (!remotes) return why.empty() ? std::nullopt : left(why);
  int err = 0;
  const fs::Fd dir = open_folder(remotes.get(), host, err);
  if (!dir) return err == ENOENT ? std::nullopt : left(not_a_folder(remotes.get(), host, *path, err));
  MirrorTitle title = MirrorTitle::Unmarked;
  if (const auto refused = mirror_refusal(dir.get(), *path, MirrorOwner{index_id, store.path(), host}, title)) {
    return left(*refused);
  }
  if (title == MirrorTitle::Unmarked) {
    return left("it bears no mark of this index (a mirror of an earlier version, or a folder of the user's)");
  }
  Removal removal;
  const dev_t dev = device_of(dir.get(), removal.err);
  if (removal.err == 0 && empty_folder(dir.get(), *path, dev, removal) &&
      ::unlinkat(remotes.get(), host.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    removal.err = errno;
  }
  if (removal.err != 0 || !removal.mount.empty()) {
    return fmt::format("cannot remove stale mirror {}: {}", *path, removal.why());
  }
  return std::nullopt;
}

}  // namespace lirn::gateway
