/*
 * Writes a file under a temporary name beside its target and renames it over the target on commit.
 * The temporary name is the target name, kInfix and eight lowercase hex digits; is_new_file_name
 * accepts exactly that shape, so files left by an ended process can be found. A NewFile owns its
 * temporary file while temp_ is non-empty: discard, the destructor and move assignment unlink it,
 * and each move clears the source's temp_ so that only one object can remove the file.
 */
#include "lirn/util/new_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace lirn::fs {
namespace {

constexpr std::string_view kInfix = ".lirn-new-";
// This must match the width random_suffix formats, "{:08x}", or is_new_file_name would reject the
// names create makes.
constexpr size_t kSuffixDigits = 8;

// A fresh suffix for a new file's name: eight hex digits, random where the system gives
// randomness, else from the process id and the clock.
std::string random_suffix() {
  uint32_t value = 0;
  // GRND_NONBLOCK makes the call fail rather than wait; a failure or a short read falls back to
  // the process id mixed with the clock.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    value = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(now.tv_nsec);
  }
  return fmt::format("{:08x}", value);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Up to eight names are tried, and only EEXIST moves on to the next; any other open error returns
// at once. If all eight are taken, err keeps EEXIST. O_EXCL with O_NOFOLLOW means an existing file
// or link at the temporary name is never opened.
NewFile NewFile::create(int dir, std::string name, mode_t mode, int& err) {
  NewFile file;
  // A name taken (by a file another run left, say) is passed over for another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = name + std::string(kInfix) + random_suffix();
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd) {
      err = errno;
      if (err == EEXIST) continue;
      return {};
    }
    // The members are filled before fchmod, so a failed fchmod returns an empty object while
    // `file`'s destructor unlinks the file just made.
    file.dir_ = dir;
    file.name_ = std::move(name);
    file.temp_ = std::move(temp);
    file.fd_ = std::move(fd);
    // The umask took bits the caller asked for.
    if (::fchmod(file.fd_.get(), mode & 07777) != 0) {
      err = errno;
      return {};
    }
    err = 0;
    return file;
  }
  return {};
}

// A moved-from string's contents are unspecified, so temp_ is cleared explicitly to keep `o`'s
// destructor from unlinking the file now owned here.
NewFile::NewFile(NewFile&& o) noexcept
    : dir_(o.dir_), name_(std::move(o.name_)), temp_(std::move(o.temp_)), fd_(std::move(o.fd_)) {
  o.temp_.clear();
}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    // This object's own uncommitted file is removed before it takes over `o`'s.
    discard();
    dir_ = o.dir_;
    name_ = std::move(o.name_);
    temp_ = std::move(o.temp_);
    fd_ = std::move(o.fd_);
    o.temp_.clear();
  }
  return *this;
}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  fd_ = Fd();
  // The descriptor is closed first, then the temporary name is unlinked if this object still owns
  // one.
  if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
  temp_.clear();
}

int NewFile::write(std::string_view data) { return write_all(fd_.get(), data); }

int NewFile::commit() {
  // An empty temp_ means a default, moved-from, discarded or already committed object.
  if (temp_.empty()) return EBADF;
  const int fd = fd_.release();
  // The descriptor is released before close so that close's error can be read; EINTR is not taken
  // as a failure.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    discard();
    return err;
  }
  // On failure, for example EISDIR when `name` is a folder, the temporary file is removed and
  // `name` keeps what it held.
  if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
    const int err = errno;
    discard();
    return err;
  }
  temp_.clear();
  return 0;
}

// With name ".lirn-mirror", ".lirn-mirror.lirn-new-0a1b2c3d" matches; seven or nine digits,
// uppercase letters, or anything before the name do not.
bool is_new_file_name(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kInfix)) return false;
  entry.remove_prefix(kInfix.size());
  if (entry.size() != kSuffixDigits) return false;
  for (const char c : entry) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

}  // namespace lirn::fs
