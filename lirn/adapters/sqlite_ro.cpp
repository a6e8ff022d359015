#include "lirn/adapters/sqlite_ro.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

constexpr int kBusyTimeoutMs = 5000;

std::optional<sql::Connection> open_read_only(const std::string& path, bool probe) {
  try {
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
    conn.busy_timeout(kBusyTimeoutMs);
    if (probe) {
      auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master");
      if (!stmt.step()) return std::nullopt;
      (void)stmt.int64(0);
    }
    return conn;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Creates the copy folder readable by this user alone. A folder already there is
// reused only when it is a real folder of ours that nobody else can reach, since the
// name is predictable in a shared temporary directory.
bool make_private_dir(const std::string& dir) {
  std::error_code ec;
  const auto parent = fs::stdfs::path(dir).parent_path();
  if (!parent.empty()) fs::stdfs::create_directories(parent, ec);
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool copy_file(const std::string& from, const std::string& to) {
  fs::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  fs::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
  try {
    out.close();
  } catch (const Error&) {
    return false;
  }
  return true;
}

bool is_regular_file(const std::string& path) {
  const auto info = fs::file_info(path, fs::Follow::Links);
  return info && info->is_regular;
}

}  // namespace

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& o) noexcept {
  if (this != &o) {
    remove();
    dir_ = std::exchange(o.dir_, std::string());
  }
  return *this;
}

TempDirGuard::~TempDirGuard() { remove(); }

void TempDirGuard::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::stdfs::remove_all(dir_, ec);
  dir_.clear();
}

std::optional<SqliteRo> open_sqlite_ro(const std::string& path, const std::string& tag) {
  if (!is_regular_file(path)) return std::nullopt;
  if (auto conn = open_read_only(path, true)) return SqliteRo(std::move(*conn), std::nullopt);

  // The tag names a folder: it must stay one plain name inside the temporary directory.
  if (tag.empty() || tag.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  const std::string dir = fs::join(fs::temp_dir(), "lirn-" + tag + "-" + std::to_string(::getpid()));
  if (!make_private_dir(dir)) return std::nullopt;
  TempDirGuard guard(dir);
  const std::string copy = fs::join(dir, "db.sqlite");
  if (!copy_file(path, copy)) return std::nullopt;
  for (const char* suffix : {"-wal", "-shm"}) {
    // A leftover companion in a reused folder would be read as part of this copy.
    ::unlink((copy + suffix).c_str());
    if (is_regular_file(path + suffix)) (void)copy_file(path + suffix, copy + suffix);
  }
  auto conn = open_read_only(copy, false);
  if (!conn) return std::nullopt;
  return SqliteRo(std::move(*conn), std::move(guard));
}

int64_t db_cache_stamp(const std::string& path) {
  const auto stamp_of = [](const std::string& p) -> int64_t {
    const auto info = fs::file_info(p, fs::Follow::Links);
    return info ? info->mtime_ms : 0;
  };
  return std::max(stamp_of(path), stamp_of(path + "-wal"));
}

}  // namespace lirn
