#include "lirn/adapters/agent_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lirn/adapters/confined_reads.hpp"
#include "lirn/util/error.hpp"

namespace lirn {

namespace {

// `path` opened read-only without blocking on a FIFO or device; none with errno set.
std::optional<fs::Fd> open_without_blocking(const std::string& path) {
  const auto target = confined_path(path);
  if (!target) return std::nullopt;
  // O_NONBLOCK keeps open() itself from waiting for a writer on a FIFO.
  fs::Fd fd(::open(target->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return fd;
}

// `fd` in blocking mode when it is a regular file. Throws lirn::Error otherwise.
fs::Fd regular_file(fs::Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw_errno(errno);
  return fd;
}

std::string read_whole(const fs::Fd& fd, size_t cap) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (got == 0) return data;
    // Checked before appending, so a file that keeps growing costs at most cap bytes.
    if (data.size() + static_cast<size_t>(got) > cap) throw Error(fmt::format("larger than {} bytes", cap));
    data.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

fs::Fd open_agent_file(const std::string& path) {
  auto fd = open_without_blocking(path);
  if (!fd) throw_errno(errno);
  return regular_file(std::move(*fd));
}

std::string read_agent_side_file(const std::string& path, size_t cap) {
  return read_whole(open_agent_file(path), cap);
}

std::optional<std::string> read_side_file_if_there(const std::string& path, size_t cap) {
  auto fd = open_without_blocking(path);
  if (!fd) {
    if (fs::is_absence(errno)) return std::nullopt;
    throw_errno(errno);
  }
  return read_whole(regular_file(std::move(*fd)), cap);
}

}  // namespace lirn
