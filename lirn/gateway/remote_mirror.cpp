#include "lirn/gateway/remote_mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "lirn/adapters/remote.hpp"
#include "lirn/gateway/remote_sync.hpp"
#include "lirn/model/host_name.hpp"
#include "lirn/store/store.hpp"

namespace lirn::gateway {
namespace {

namespace stdfs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using fs::list_names;

// Opens the folder `name` in `parent` without following a link; errno on failure.
fs::Fd open_folder(int parent, const std::string& name, int& err) {
  fs::Fd fd(::openat(parent, name.c_str(), kFolderFlags));
  err = fd ? 0 : errno;
  return fd;
}

// Why `name` in `parent` (shown as `path`), which could not be opened as a folder
// without following a link (errno `err`), is refused.
std::string refusal(int parent, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return fmt::format("{} is a symbolic link, which Lirn never follows to a mirror", path);
  }
  return std::strerror(err);
}

// Opens the folder `name` in `parent` (shown as `path`), created 0700 when missing;
// refuses a link or a non-folder with the reason in `why`.
fs::Fd own_folder(int parent, const std::string& name, const std::string& path, std::string& why) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    why = std::strerror(errno);
    return {};
  }
  int err = 0;
  fs::Fd fd = open_folder(parent, name, err);
  if (!fd) why = refusal(parent, name, path, err);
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

// Whether `name` is an agent folder: the first component of a sync path, such as
// ".claude", which is all a mirror holds besides the mark.
bool is_agent_folder(std::string_view name) {
  const auto paths = all_sync_paths();
  return std::any_of(paths.begin(), paths.end(),
                     [&](std::string_view path) { return path.substr(0, path.find('/')) == name; });
}

bool is_marked(int mirror) {
  struct stat st {};
  return ::fstatat(mirror, std::string(kMirrorMark).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The first entry of the open folder `dir` that no mirror holds, none when it holds
// only agent folders (or nothing); errno in `err` when it cannot be listed.
std::optional<std::string> foreign_entry(int dir, int& err) {
  std::vector<std::string> names;
  err = list_names(dir, names);
  if (err != 0) return std::nullopt;
  for (auto& name : names) {
    if (!is_agent_folder(name)) return std::move(name);
  }
  return std::nullopt;
}

// Marks the open folder `mirror` of `host` as a mirror Lirn made. Errno on failure.
int mark(int mirror, std::string_view host) {
  fs::Fd fd(::openat(mirror, std::string(kMirrorMark).c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  const std::string text = fmt::format(
      "Lirn keeps its copy of the remote host {} here. Removing the host deletes this folder.\n", host);
  const ssize_t written = ::write(fd.get(), text.data(), text.size());
  if (written < 0) return errno;
  if (static_cast<size_t>(written) != text.size()) return EIO;
  try {
    fd.close();
  } catch (const std::exception&) {
    return EIO;
  }
  return 0;
}

int remove_entry(int parent, const std::string& name);

// Removes everything in the open folder `dir`, a link as itself. Errno of the first
// failure, 0 on success.
int empty_folder(int dir) {
  std::vector<std::string> names;
  if (const int err = list_names(dir, names); err != 0) return err;
  for (const auto& name : names) {
    if (const int err = remove_entry(dir, name); err != 0) return err;
  }
  return 0;
}

// Removes `name` in `parent`: a folder with everything in it, anything else (a link
// too) by itself. What is gone already counts as removed. Errno on failure, else 0.
int remove_entry(int parent, const std::string& name) {
  const auto gone = [](int err) { return err == ENOENT ? 0 : err; };
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return gone(errno);
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : gone(errno);
  int err = 0;
  const fs::Fd dir = open_folder(parent, name, err);
  if (!dir) return gone(err);
  if (const int emptied = empty_folder(dir.get()); emptied != 0) return emptied;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : gone(errno);
}

// The failures of one tightening: the first one's text and how many there were.
struct Tightening {
  std::optional<std::string> first;
  size_t failures = 0;

  void fail(const std::string& path, std::string_view why) {
    if (failures++ == 0) first = fmt::format("cannot make {} private: {}", path, why);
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

// Masks one entry that is neither a folder nor a link, found with the mode `mode`.
void tighten_entry(int parent, const std::string& name, const std::string& path, mode_t mode, Tightening& t) {
  if (!S_ISREG(mode) && !S_ISFIFO(mode)) {
    // Opening a device or socket could act on it: it is left as it is.
    t.fail(path, fmt::format("{} cannot be opened to change its mode", fs::kind_of(mode)));
    return;
  }
  const fs::Fd fd = open_to_change(parent, name.c_str());
  struct stat st {};
  if (!fd) {
    // Gone, or a link took its place: nothing of the mirror's is left open.
    if (errno != ENOENT && errno != ELOOP) t.fail(path, std::strerror(errno));
    return;
  }
  if (::fstat(fd.get(), &st) != 0) {
    t.fail(path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return;  // something else took its place since it was listed: the next sync sees it
  } else if (loose(st.st_mode) && ::fchmod(fd.get(), st.st_mode & kPrivate) != 0) {
    t.fail(path, std::strerror(errno));
  }
}

// Masks the entries of the open folder `dir` (named `path`) and the folders below it,
// `depth` folders below the mirror. Holds one descriptor per level.
void tighten_entries(int dir, const std::string& path, int depth, Tightening& t) {
  std::vector<std::string> names;
  if (const int err = list_names(dir, names); err != 0) {
    t.fail(path, std::strerror(err));
    return;
  }
  for (const auto& name : names) {
    const std::string entry_path = fs::join(path, name);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) t.fail(entry_path, std::strerror(errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (loose(st.st_mode)) tighten_entry(dir, name, entry_path, st.st_mode, t);
      continue;
    }
    int err = 0;
    const fs::Fd sub = open_folder(dir, name, err);
    if (!sub) {
      // A folder its owner may not read cannot be opened, nor what it holds checked.
      if (err != ENOENT && err != ELOOP) t.fail(entry_path, std::strerror(err));
      continue;
    }
    if (::fstat(sub.get(), &st) != 0 || (loose(st.st_mode) && ::fchmod(sub.get(), st.st_mode & kPrivate) != 0)) {
      t.fail(entry_path, std::strerror(errno));
    }
    if (depth < kTightenDepth) tighten_entries(sub.get(), entry_path, depth + 1, t);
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
  if (!fd && err != ENOENT) why = refusal(index_folder.get(), name, remotes, err);
  return fd;
}

}  // namespace

std::variant<fs::Fd, std::string> make_private_mirror(const std::string& mirror) {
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
  const bool marked = is_marked(dir.get());
  int err = 0;
  if (!marked) {
    // Nothing is changed in a folder before it is known to be a mirror.
    if (const auto foreign = foreign_entry(dir.get(), err)) {
      return failed(fmt::format("it holds {}, which no mirror holds, so it is not taken for one", *foreign));
    }
  }
  if (err == 0) err = make_private(dir.get());
  if (err == 0 && !marked) err = mark(dir.get(), host);
  if (err != 0) return failed(std::strerror(err));
  return dir;
}

std::optional<std::string> tighten_mirror(int mirror, const std::string& path) {
  Tightening t;
  tighten_entries(mirror, path, 1, t);
  return t.result();
}

std::optional<std::string> remove_stale_copies(int mirror, const std::string& path,
                                               const std::vector<std::string>& present) {
  for (const auto& sync_path : all_sync_paths()) {
    if (std::find(present.begin(), present.end(), sync_path) != present.end()) continue;
    const std::string local = fs::join(path, sync_path);
    // Down to the copy's folder, each step a real folder: a link or a file on the way
    // means the copy is not inside the mirror.
    fs::Fd step;
    int folder = mirror;
    std::string_view rest = sync_path;
    bool inside = true;
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      const std::string name(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      fs::Fd next(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
          return fmt::format("cannot inspect stale cache {}: {}", local, std::strerror(errno));
        }
        inside = false;
        break;
      }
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
    if (const int err = remove_entry(folder, name); err != 0) {
      return fmt::format("cannot remove stale cache {}: {}", local, std::strerror(err));
    }
  }
  return std::nullopt;
}

std::optional<std::string> purge_orphan_caches(Store& store, std::optional<std::string_view> removed) {
  const auto remotes_path = remotes_folder(store.path());
  if (!remotes_path) return std::nullopt;
  std::set<std::string, std::less<>> stored;
  try {
    for (auto& host : store.list_remote_hosts()) stored.insert(std::move(host.name));
  } catch (const std::exception&) {
    // Without the list every mirror would look orphaned: leave them all for a later purge.
    return std::nullopt;
  }
  std::string why;
  const fs::Fd remotes = open_remotes(*remotes_path, Create::No, why);
  if (!remotes) {
    if (why.empty()) return std::nullopt;
    return fmt::format("cannot purge stale mirrors in {}: {}", *remotes_path, why);
  }
  std::vector<std::string> names;
  if (const int err = list_names(remotes.get(), names); err != 0) {
    return fmt::format("cannot purge stale mirrors in {}: {}", *remotes_path, std::strerror(err));
  }
  std::optional<std::string> failure;
  for (const auto& name : names) {
    // Lirn makes mirrors only under valid host names.
    if (!valid_host_name(name) || stored.contains(name)) continue;
    int err = 0;
    const fs::Fd dir = open_folder(remotes.get(), name, err);
    if (!dir) continue;  // a link, a file: not a mirror Lirn made
    bool ours = is_marked(dir.get());
    if (!ours && removed && *removed == name) ours = !foreign_entry(dir.get(), err) && err == 0;
    if (!ours) continue;
    err = empty_folder(dir.get());
    if (err == 0 && ::unlinkat(remotes.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
    if (err != 0 && !failure) {
      failure = fmt::format("cannot remove stale mirror {}: {}", fs::join(*remotes_path, name), std::strerror(err));
    }
  }
  return failure;
}

}  // namespace lirn::gateway
