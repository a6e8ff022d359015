#include "lirn/scan/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lirn/util/error.hpp"

namespace lirn {
namespace {

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// A sweeping build holds a leftover's lock only while it removes the files.
constexpr int kClaimAttempts = 100;
constexpr auto kClaimPause = std::chrono::milliseconds(10);

struct Claim {
  fs::Fd lock;       // set when the lock is ours and `path` still names the locked file
  bool held = false;  // a live build holds it, or it was replaced while we waited
  int error = 0;     // why the file could not be opened or locked
};

// Opens `path`, creating it when missing, and tries to lock it without waiting.
Claim try_claim(const std::string& path) {
  Claim claim;
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    claim.error = errno;
    return claim;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    claim.held = errno == EWOULDBLOCK;
    if (!claim.held) claim.error = errno;
    return claim;
  }
  // A build that removes a leftover does so under its lock; once it lets go, the file
  // we locked may no longer be the one the name gives.
  struct stat locked {}, named {};
  if (::fstat(fd.get(), &locked) != 0 || ::lstat(path.c_str(), &named) != 0 || locked.st_dev != named.st_dev ||
      locked.st_ino != named.st_ino) {
    claim.held = true;
    return claim;
  }
  if (!S_ISREG(locked.st_mode)) {
    claim.error = EINVAL;
    return claim;
  }
  claim.lock = std::move(fd);
  return claim;
}

// The staging path a name of the index folder belongs to: "<index>.build-<digits>",
// itself or with a companion suffix; none for any other name.
std::optional<std::string> staging_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  for (const char* suffix : kCompanions) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(std::string_view(suffix).size());
      break;
    }
  }
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(prefix) + std::string(rest);
}

}  // namespace

std::string staging_path_for(const std::string& index_path) {
  return fmt::format("{}.build-{}", index_path, ::getpid());
}

void Staging::clear(const std::string& path) {
  for (const char* suffix : kCompanions) ::unlink((path + suffix).c_str());
  ::unlink(path.c_str());
}

Staging Staging::claim(const std::string& index_path) {
  std::string path = staging_path_for(index_path);
  for (int attempt = 1;; ++attempt) {
    Claim claim = try_claim(path);
    if (claim.lock) return Staging(std::move(path), std::move(claim.lock));
    if (claim.error != 0) throw_errno(fmt::format("cannot create the staging index {}", path), claim.error);
    if (attempt == kClaimAttempts) {
      throw Error(fmt::format("cannot lock the staging index {}: another process holds it", path));
    }
    std::this_thread::sleep_for(kClaimPause);
  }
}

Staging::~Staging() {
  if (path_.empty()) return;
  clear(path_);
  // The lock goes last, with lock_: until then nobody else may claim the name.
}

void remove_stale_staging(const std::string& index_path) {
  namespace stdfs = std::filesystem;
  const stdfs::path index(index_path);
  const stdfs::path folder = index.has_parent_path() ? index.parent_path() : stdfs::path(".");
  const std::string prefix = index.filename().string() + ".build-";
  std::set<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto name = staging_of(it->path().filename().string(), prefix)) names.insert(std::move(*name));
  }
  for (const auto& name : names) {
    const std::string path = (folder / name).string();
    // Claiming creates the file when only companions were left: the name is then
    // locked while they go, so a build starting under it meanwhile waits.
    const Claim claim = try_claim(path);
    if (claim.lock) Staging::clear(path);
  }
}

}  // namespace lirn
