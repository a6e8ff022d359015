#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File-system and user-folder helpers (POSIX).
namespace lirn::fs {

namespace stdfs = std::filesystem;

// An environment variable's value when it is set and not empty.
std::optional<std::string> env_non_empty(const char* name);

// HOME when set and not empty, else the account database's home; none when neither.
std::optional<std::string> home_dir();
// XDG_DATA_HOME when it is an absolute path, else ".local/share" in the home folder.
std::optional<std::string> data_dir();
// TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

struct FileInfo {
  int64_t size = 0;
  int64_t mtime_ms = 0;  // 0 when before the epoch
  bool is_regular = false;
  bool is_dir = false;
};
enum class Follow { Links, NoLinks };
// The attributes of `path`; none when it cannot be examined, errno then telling why.
std::optional<FileInfo> file_info(const std::string& path, Follow follow = Follow::Links);
// Whether the errno of a failed examination says that nothing is there (ENOENT, ENOTDIR)
// rather than that what is there cannot be examined (EACCES, ELOOP, EIO, ...).
bool is_absence(int err);
// Whether a regular file may be at `path` (links followed): one is there, or what is
// there cannot be examined, so that a reader opening it names the failure rather than
// finding nothing.
bool may_be_regular_file(const std::string& path);
// Whether something, a regular file or a folder is at `path` (links followed unless
// told otherwise); false when it cannot be examined.
bool exists(const std::string& path, Follow follow = Follow::Links);
bool is_regular_file(const std::string& path, Follow follow = Follow::Links);
bool is_directory(const std::string& path, Follow follow = Follow::Links);

// What a file mode other than a regular file's names, for people: "a folder", "a named
// pipe", "a character device", "a block device", "a socket", else "a special file".
std::string_view kind_of(unsigned mode);

// Bytes an unprivileged process may still write on the file system holding `path`;
// none when the system cannot tell.
std::optional<uint64_t> free_space(const std::string& path);
// A byte count for people: "512 bytes", "3.2 KiB", "15.0 MiB", "1.4 GiB".
std::string size_text(uint64_t bytes);

// Joins with exactly one "/" between non-empty parts; an absolute `rel` replaces `base`.
std::string join(std::string_view base, std::string_view rel);

// A file descriptor owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes and reports a failure of close itself.
  void close();

 private:
  int fd_ = -1;
};

// A folder removed with its contents when the owner goes out of scope.
class TempDir {
 public:
  // Creates a new folder "<prefix>XXXXXX" in the temporary directory.
  explicit TempDir(std::string_view prefix = "lirn-test-");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return join(path_, rel); }

 private:
  std::string path_;
};

// The names in the open folder `dir` ("." and ".." left out) in byte order, read
// through a descriptor of its own so that `dir` stays usable. Errno on failure, else 0.
int list_names(int dir, std::vector<std::string>& names);

// Reads a whole file; throws lirn::Error on failure.
std::string read_file(const std::string& path);
// Writes all of `data` to the open file `fd`, where it stands. Errno on failure, else 0.
int write_all(int fd, std::string_view data);
// Copies the bytes of the open file `in` from `from` up to `to` into `out` at the same
// offsets, so that a hole left out stays one. `from` ends where the copy did: short of
// `to` when `in` ended first (it got shorter meanwhile). Errno on failure, else 0.
int copy_range(int in, int out, int64_t& from, int64_t to);
// Writes a whole file (creating parent folders); throws lirn::Error on failure.
void write_file(const std::string& path, std::string_view data);
// Sets a file's modification time (for tests and fixtures).
void set_mtime_ms(const std::string& path, int64_t mtime_ms);

}  // namespace lirn::fs
