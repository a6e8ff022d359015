#include "lirn/gateway/remote_mirror.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

}  // namespace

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
