/*
 * POSIX helpers for finding user folders, examining paths, formatting sizes and moving bytes
 * through file descriptors. Path queries go through file_info, which wraps stat or lstat and
 * leaves errno set on failure, so may_be_regular_file can tell absence from refusal. Fd owns a
 * descriptor and closes it unless released. Low-level routines return errno values, while
 * whole-file routines throw lirn::Error naming the path.
 */
#include "lirn/util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lirn/util/error.hpp"

namespace lirn::fs {

std::optional<std::string> env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir() {
  if (auto h = env_non_empty("HOME")) return h;
  // getpwuid_r stores the record's strings in this buffer; if 16384 bytes is too small the call
  // fails and home_dir gives none.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && *out->pw_dir != '\0') {
    return std::string(out->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> data_dir() {
  if (auto x = env_non_empty("XDG_DATA_HOME"); x && x->front() == '/') return x;
  if (auto h = home_dir()) return join(*h, ".local/share");
  return std::nullopt;
}

std::string temp_dir() { return env_non_empty("TMPDIR").value_or("/tmp"); }

std::optional<FileInfo> file_info(const std::string& path, Follow follow) {
  struct stat st {};
  const int rc = follow == Follow::Links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds become milliseconds: 12 s and 345678901 ns give 12345. A negative
  // total, from before the epoch, is stored as 0.
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  info.mtime_ms = ms < 0 ? 0 : ms;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

bool is_absence(int err) { return err == ENOENT || err == ENOTDIR; }

bool may_be_regular_file(const std::string& path) {
  const auto info = file_info(path, Follow::Links);
  // errno is the one left by the failed stat inside file_info, read before any other call can
  // change it. Anything but ENOENT or ENOTDIR counts as a possible file.
  return info ? info->is_regular : !is_absence(errno);
}

bool exists(const std::string& path, Follow follow) { return file_info(path, follow).has_value(); }

bool is_regular_file(const std::string& path, Follow follow) {
  const auto info = file_info(path, follow);
  return info && info->is_regular;
}

bool is_directory(const std::string& path, Follow follow) {
  const auto info = file_info(path, follow);
  return info && info->is_dir;
}

std::optional<uint64_t> free_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string_view kind_of(unsigned mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::string size_text(uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Divides until the value is below 1024 or the last unit is reached. 1536 bytes gives "1.5 KiB"
  // and 3·1024³ gives "3.0 GiB"; past TiB the number just grows.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string join(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (rel.empty()) return std::string(base);
  // "/tmp" and "/tmp/" joined with "a" both give "/tmp/a". Only the last character of base is
  // checked, so a base ending in "//" keeps both slashes.
  if (rel.front() == '/') return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Self-assignment is skipped; otherwise it would close the descriptor and then take back the
  // closed number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::close() {
  const int fd = release();
  // release() runs first, so the destructor does not close the descriptor again when close fails;
  // EINTR is not reported.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno("close failed", errno);
}

TempDir::TempDir(std::string_view prefix) {
  std::string templ = join(temp_dir(), std::string(prefix) + "XXXXXX");
  // mkdtemp fills in the six X's in place, so templ becomes the created folder's path.
  if (mkdtemp(templ.data()) == nullptr) throw_errno("failed to create a temporary folder", errno);
  path_ = std::move(templ);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

int list_names(int dir, std::vector<std::string>& names) {
  // Opening "." relative to dir gives a separate descriptor, because fdopendir takes ownership of
  // the one it gets and closedir closes it.
  Fd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own) return errno;
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own.get()), ::closedir);
  if (!stream) return errno;
  // The DIR stream now owns the descriptor; releasing it keeps Fd from closing it a second time.
  own.release();
  // readdir returns null both at the end and on error, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return errno;
  std::sort(names.begin(), names.end());
  return 0;
}

std::string read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno("failed to open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("failed to read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

int copy_range(int in, int out, int64_t& from, int64_t to) {
  char buf[65536];
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(to - from, static_cast<int64_t>(sizeof buf)));
    const ssize_t n = ::pread(in, buf, want, from);
    // A source that ends early stops the copy, with from left where the data ran out.
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      // Writing at from + done keeps output offsets equal to input offsets, so bytes of out before
      // from are left as they are.
      const ssize_t w = ::pwrite(out, buf + done, static_cast<size_t>(n - done), from + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    from += n;
  }
  return 0;
}

void write_file(const std::string& path, std::string_view data) {
  const stdfs::path p(path);
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw_errno("failed to create " + path, errno);
  if (const int err = write_all(fd.get(), data); err != 0) throw_errno("failed to write " + path, err);
  // Closing explicitly lets a failed close throw instead of being lost in the destructor.
  fd.close();
}

void set_mtime_ms(const std::string& path, int64_t mtime_ms) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime_ms / 1000);
  times[1].tv_nsec = static_cast<long>((mtime_ms % 1000) * 1000000);
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_errno("failed to set the time of " + path, errno);
}

}  // namespace lirn::fs
