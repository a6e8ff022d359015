#include "lirn/gateway/remote_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"

extern char** environ;

namespace lirn::gateway {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string system_text(int err) { return std::strerror(err); }

// The spawn settings, released at scope end.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from `in_fd` (the null device when none), output and error into the
  // pipes, nothing else inherited; a process group of its own, so that a time-out ends
  // its helpers too; default signal handling (the gateway ignores SIGPIPE) and no
  // blocked signals.
  int prepare(std::optional<int> in_fd, int out_fd, int err_fd, std::optional<int> workdir) {
    int rc = in_fd ? posix_spawn_file_actions_adddup2(&actions_, *in_fd, 0)
                   : posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    // Before the descriptors are closed: the folder is entered through its own.
    if (rc == 0 && workdir) rc = posix_spawn_file_actions_addfchdir_np(&actions_, *workdir);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The program's file on PATH: the first regular, executable file of that name. None
// with `err` ENOENT when there is none, EACCES when only a file that cannot be run is
// there. A folder of PATH that cannot be searched counts as not holding it.
std::optional<std::string> find_on_path(const std::string& program, int& err) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  err = ENOENT;
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, colon - start);
    start = colon + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return std::nullopt;
}

// An unnamed file in memory holding `text`, read from its start: a child's standard
// input that no size can make it block on, nor it the writer.
fs::Fd input_file(std::string_view text, int& err) {
  fs::Fd fd(::memfd_create("lirn-input", MFD_CLOEXEC));
  if (!fd) {
    err = errno;
    return {};
  }
  if ((err = fs::write_all(fd.get(), text)) != 0) return {};
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    err = errno;
    return {};
  }
  return fd;
}

struct Pipe {
  fs::Fd read;
  fs::Fd write;
};

// A pipe whose ends are closed on exec, so that children started by other threads at
// the same time never hold them open.
std::optional<Pipe> make_pipe(int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return std::nullopt;
  }
  return Pipe{fs::Fd(fds[0]), fs::Fd(fds[1])};
}

// Reads what is ready on either stream, waiting at most `wait_ms`; a stream that ends
// or fails is closed. False when nothing was ready.
bool read_ready(fs::Fd (&fds)[2], std::string* (&texts)[2], int wait_ms) {
  pollfd polled[2] = {{fds[0] ? fds[0].get() : -1, POLLIN, 0}, {fds[1] ? fds[1].get() : -1, POLLIN, 0}};
  const int n = ::poll(polled, 2, wait_ms);
  if (n <= 0) return false;
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    if (!fds[i] || polled[i].revents == 0) continue;
    const ssize_t got = ::read(fds[i].get(), buf, sizeof buf);
    if (got > 0) {
      texts[i]->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fds[i] = fs::Fd();
    }
  }
  return true;
}

struct Ending {
  bool ended = false;  // false: the deadline passed or a stop was asked for first
  int status = 0;      // the wait status when it ended
  int wait_error = 0;  // errno of a failed wait
};

// Waits for the child, reading both streams meanwhile. Once the child has ended, only
// what it left in the pipes is read: a helper it started in the background may hold
// them open for ever.
Ending collect(pid_t pid, fs::Fd (&fds)[2], std::string* (&texts)[2], SteadyClock::time_point deadline,
               const std::stop_token& stop) {
  while (true) {
    Ending ending;
    pid_t reaped = ::waitpid(pid, &ending.status, WNOHANG);
    while (reaped < 0 && errno == EINTR) reaped = ::waitpid(pid, &ending.status, WNOHANG);
    if (reaped == pid || reaped < 0) {
      ending.ended = true;
      if (reaped < 0) ending.wait_error = errno;
      while ((fds[0] || fds[1]) && SteadyClock::now() < deadline && read_ready(fds, texts, 0)) {
      }
      return ending;
    }
    if (SteadyClock::now() >= deadline || stop.stop_requested()) return ending;
    if (!fds[0] && !fds[1]) {
      ::poll(nullptr, 0, 50);
    } else {
      read_ready(fds, texts, 50);
    }
  }
}

}  // namespace

std::variant<ToolOutput, std::string> run_tool(const std::string& program, std::string_view package,
                                               const std::vector<std::string>& args, std::chrono::seconds limit,
                                               std::optional<int> workdir, std::stop_token stop,
                                               std::optional<std::string_view> input) {
  const auto stopped = [&] { return fmt::format("{} was stopped", program); };
  if (stop.stop_requested()) return stopped();
  const auto failed = [&](int err) { return fmt::format("failed to run {}: {}", program, system_text(err)); };
  int err = 0;
  auto out_pipe = make_pipe(err);
  if (!out_pipe) return failed(err);
  auto err_pipe = make_pipe(err);
  if (!err_pipe) return failed(err);

  fs::Fd in_file;
  if (input && !(in_file = input_file(*input, err))) return failed(err);

  SpawnSetup setup;
  const std::optional<int> in_fd = in_file ? std::optional<int>(in_file.get()) : std::nullopt;
  if (const int rc = setup.prepare(in_fd, out_pipe->write.get(), err_pipe->write.get(), workdir); rc != 0) {
    return failed(rc);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto file = find_on_path(program, err);
  if (!file && err == ENOENT) {
    return fmt::format("{} not found on PATH \u2014 install {} to sync remote hosts", program, package);
  }
  if (!file) return failed(err);
  // A PATH folder may be relative, and the program may start in another folder.
  const std::string command = fs::absolute_path(*file);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  out_pipe->write = fs::Fd();
  err_pipe->write = fs::Fd();
  if (rc != 0) return failed(rc);

  ToolOutput output;
  fs::Fd fds[2] = {std::move(out_pipe->read), std::move(err_pipe->read)};
  std::string* texts[2] = {&output.out, &output.err};
  const Ending ending = collect(pid, fds, texts, SteadyClock::now() + limit, stop);
  if (!ending.ended) {
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    if (stop.stop_requested()) return stopped();
    return fmt::format("{} did not finish within {} seconds", program, limit.count());
  }
  if (ending.wait_error != 0) return failed(ending.wait_error);
  if (WIFEXITED(ending.status)) output.exit_code = WEXITSTATUS(ending.status);
  if (WIFSIGNALED(ending.status)) output.signal = WTERMSIG(ending.status);
  return output;
}

}  // namespace lirn::gateway
