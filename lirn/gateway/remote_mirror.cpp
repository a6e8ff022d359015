#include "lirn/gateway/remote_mirror.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "lirn/adapters/remote.hpp"
#include "lirn/gateway/remote_sync.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::gateway {
namespace {

namespace stdfs = std::filesystem;

enum class Entry { Missing, Folder, Other, Failed };

// What is at `path`, without following a symbolic link; `err` holds errno on failure.
Entry inspect(const std::string& path, int& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::Other;
  err = errno;
  return err == ENOENT || err == ENOTDIR ? Entry::Missing : Entry::Failed;
}

// Whether every folder from `mirror` down to the parent of `rel` is a real folder, so
// that `rel` lies inside the mirror; false when one is missing, a link or a file.
// Fails with the text of a folder that cannot be inspected.
bool reachable_inside(const std::string& mirror, std::string_view rel, std::optional<std::string>& failure) {
  std::string current = mirror;
  std::string_view rest = rel;
  while (true) {
    int err = 0;
    switch (inspect(current, err)) {
      case Entry::Folder:
        break;
      case Entry::Failed:
        failure = fmt::format("cannot inspect stale cache {}: {}", fs::join(mirror, rel), std::strerror(err));
        return false;
      case Entry::Missing:
      case Entry::Other:
        return false;
    }
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return true;
    current = fs::join(current, rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
}

// A folder of mode 0700, created or set so (following a link: these are the fixed
// folders the copy itself writes into). Errno on failure, 0 on success.
int make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // An existing folder has the mode it had; a new one, 0700 less the umask.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

// An open folder listing, closed at scope end.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Takes group and other bits off the entries of the open folder `dir` and the folders
// below it, `depth` folders below the mirror. Holds one descriptor per level.
void tighten_entries(fs::Fd dir, int depth) {
  DirStream stream(::fdopendir(dir.get()));
  if (!stream) return;
  dir.release();
  const int fd = ::dirfd(stream.get());
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    } else if ((st.st_mode & 077) != 0) {
      // Changes the entry itself: should a link have taken its place, nothing changes.
      ::fchmodat(fd, entry->d_name, st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
    }
  }
  for (const auto& name : folders) {
    fs::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!sub) {
      // A folder its owner may not read: its own bits can still be taken.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          (st.st_mode & 077) != 0) {
        ::fchmodat(fd, name.c_str(), st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
      }
      continue;
    }
    if (::fstat(sub.get(), &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(sub.get(), st.st_mode & 07700);
    if (depth < kTightenDepth) tighten_entries(std::move(sub), depth + 1);
  }
}

}  // namespace

std::optional<std::string> make_private_mirror(const std::string& mirror) {
  const stdfs::path path(mirror);
  const std::string remotes = path.parent_path();
  std::error_code ec;
  // The index's own folder, there already beside an open index.
  if (const auto above = path.parent_path().parent_path(); !above.empty()) stdfs::create_directories(above, ec);
  int err = ec ? ec.value() : 0;
  if (err == 0 && !remotes.empty()) err = make_private_folder(remotes);
  if (err == 0) err = make_private_folder(mirror);
  if (err != 0) return fmt::format("cannot create cache dir {}: {}", mirror, std::strerror(err));
  return std::nullopt;
}

void tighten_mirror(const std::string& mirror) {
  fs::Fd dir(::open(mirror.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) tighten_entries(std::move(dir), 1);
}

std::optional<std::string> remove_stale_copies(const std::string& mirror, const std::vector<std::string>& present) {
  for (const auto& path : all_sync_paths()) {
    if (std::find(present.begin(), present.end(), path) != present.end()) continue;
    std::optional<std::string> failure;
    if (!reachable_inside(mirror, path, failure)) {
      if (failure) return failure;
      continue;
    }
    const std::string local = fs::join(mirror, path);
    int err = 0;
    const Entry entry = inspect(local, err);
    if (entry == Entry::Missing) continue;
    if (entry == Entry::Failed) return fmt::format("cannot inspect stale cache {}: {}", local, std::strerror(err));
    std::error_code ec;
    // remove_all removes links inside the tree as links, never what they point to.
    if (entry == Entry::Folder) {
      stdfs::remove_all(local, ec);
    } else {
      stdfs::remove(local, ec);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fmt::format("cannot remove stale cache {}: {}", local, std::strerror(ec.value()));
    }
  }
  return std::nullopt;
}

void purge_orphan_caches(Store& store) {
  const auto remotes = remotes_folder(store.path());
  if (!remotes) return;
  std::set<std::string, std::less<>> names;
  try {
    for (auto& host : store.list_remote_hosts()) names.insert(std::move(host.name));
  } catch (const std::exception&) {
    // Without the list every mirror would look orphaned: leave them all for a later purge.
    return;
  }
  std::error_code ec;
  stdfs::directory_iterator it(*remotes, ec);
  if (ec) return;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (utf8::is_valid(name) && names.contains(name)) continue;
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (stdfs::is_symlink(status)) {
      stdfs::remove(it->path(), entry_ec);
    } else if (stdfs::is_directory(status)) {
      stdfs::remove_all(it->path(), entry_ec);
    }
  }
}

}  // namespace lirn::gateway
