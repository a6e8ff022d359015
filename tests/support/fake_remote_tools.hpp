#pragma once

// Stand-ins for ssh and rsync, so that remote mirroring can be tested without a network.
// Both are small shell scripts in a temporary folder; put it first on PATH. Each call is
// logged with its arguments. A "remote host" is a folder under hosts/: the fake ssh runs
// the remote command there with sh (HOME set to it), and the fake rsync copies
// "host:./path" sources out of it, keeping the relative paths, as "-R" does ("path/."
// what a folder or a link to one holds; with "--copy-links" the file a link leads to). Control
// files make a host unreachable or script rsync's exit codes. Given "--chmod=<mode>",
// the fake rsync applies that mode to what it copies, as rsync does. With Rsync::Real only ssh
// is faked: the system's rsync runs its server end through it, in the host's folder.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/util/fs.hpp"

namespace lirn::testing {

enum class Rsync { Fake, Real };

class FakeRemoteTools {
 public:
  explicit FakeRemoteTools(Rsync rsync = Rsync::Fake) : dir_("lirn-fake-remote-") {
    install("ssh", kSsh);
    if (rsync == Rsync::Fake) install("rsync", kRsync);
  }

  const std::string& root() const { return dir_.path(); }
  std::string bin() const { return dir_ / "bin"; }
  // The home folder of a fake remote host; a host without one cannot be resolved.
  std::string home(std::string_view host) const { return dir_ / ("hosts/" + std::string(host)); }
  void write(std::string_view host, std::string_view rel, std::string_view content) const {
    fs::write_file(fs::join(home(host), rel), content);
  }
  // ssh to the host fails with exit code 255, as for a name that does not resolve.
  void unreachable(std::string_view host) const { fs::write_file(dir_ / ("unreachable/" + std::string(host)), ""); }
  // The next rsync runs for the host end as given, one word per run: "vanish" (exit 23
  // with only vanished-file errors, nothing copied), "denied" (exit 23 with another
  // error), "24" (copies, then exit 24), "12" (protocol error), "kill" (killed by a
  // signal), "hang" (waits a minute, copying nothing, its process id in hanging()). Runs
  // beyond the plan copy and exit 0.
  void plan_rsync(std::string_view host, const std::vector<std::string>& words) const {
    std::string text;
    for (const auto& w : words) text += w + "\n";
    fs::write_file(dir_ / ("plans/" + std::string(host)), text);
  }

  // The process id of the rsync of `host` that hangs, once it has started; none before.
  std::optional<pid_t> hanging(std::string_view host) const {
    try {
      return static_cast<pid_t>(std::stol(fs::read_file(dir_ / ("hanging/" + std::string(host)))));
    } catch (...) {
      return std::nullopt;
    }
  }

  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  // Every call so far, in the order they were logged.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::string log;
    try {
      log = fs::read_file(dir_ / "log");
    } catch (...) {
      return out;
    }
    size_t pos = 0;
    while (pos < log.size()) {
      const size_t nl = log.find('\n', pos);
      const std::string line = log.substr(pos, nl - pos);
      pos = nl == std::string::npos ? log.size() : nl + 1;
      Call call;
      size_t start = 0;
      bool first = true;
      while (true) {
        const size_t sep = line.find('\x1f', start);
        std::string field = line.substr(start, sep - start);
        if (first) {
          call.program = std::move(field);
        } else {
          call.args.push_back(std::move(field));
        }
        first = false;
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
      out.push_back(std::move(call));
    }
    return out;
  }
  size_t count(std::string_view program) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.program == program ? 1 : 0;
    return n;
  }

  // The fakes' folder first, then the PATH this process has.
  std::string path_env() const {
    const char* path = std::getenv("PATH");
    return bin() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

 private:
  static constexpr std::string_view kLog = R"SH(
line="${0##*/}"
for a in "$@"; do line="$line$(printf '\037')$a"; done
printf '%s\n' "$line" >> "$ROOT/log"
)SH";

  static constexpr std::string_view kSsh = R"SH(
while [ $# -gt 0 ]; do
  case "$1" in --) shift; break ;; -*) shift ;; *) break ;; esac
done
host="$1"; shift
if [ -e "$ROOT/unreachable/$host" ] || [ ! -d "$ROOT/hosts/$host" ]; then
  echo "ssh: Could not resolve hostname $host: Name or service not known" >&2
  exit 255
fi
cd "$ROOT/hosts/$host" || exit 255
HOME="$ROOT/hosts/$host"; export HOME
exec sh -c "$*"
)SH";

  static constexpr std::string_view kRsync = R"SH(
for dest in "$@"; do :; done
private=""
for a in "$@"; do case "$a" in --chmod=*) private="${a#--chmod=}" ;; esac; done
host=""
for a in "$@"; do case "$a" in *:./*) host="${a%%:*}" ;; esac; done
word=""
plan="$ROOT/plans/$host"
if [ -n "$host" ] && [ -s "$plan" ]; then
  word="$(head -n 1 "$plan")"
  tail -n +2 "$plan" > "$plan.next" && mv "$plan.next" "$plan"
fi
closing='rsync error: some files/attrs were not transferred (see previous errors) (code 23) at main.c(1338) [generator=3.2.7]'
case "$word" in
  vanish)
    echo 'rsync: [sender] link_stat "/home/u/.claude/projects/x.jsonl" failed: No such file or directory (2)' >&2
    echo "$closing" >&2
    exit 23 ;;
  denied)
    echo 'rsync: [receiver] mkstemp "/m/x" failed: Permission denied (13)' >&2
    echo "$closing" >&2
    exit 23 ;;
  12)
    echo 'rsync: connection unexpectedly closed (0 bytes received so far) [Receiver]' >&2
    echo 'rsync error: error in rsync protocol data stream (code 12) at io.c(231) [Receiver=3.2.7]' >&2
    exit 12 ;;
  kill)
    echo 'rsync: killed' >&2
    kill -KILL $$ ;;
  hang)
    mkdir -p "$ROOT/hanging" && echo $$ > "$ROOT/hanging/$host.next" && mv "$ROOT/hanging/$host.next" "$ROOT/hanging/$host"
    sleep 60
    exit 30 ;;
esac
follow=""
for a in "$@"; do case "$a" in --copy-links) follow=1 ;; esac; done
for a in "$@"; do
  case "$a" in
    *:./*)
      rel="${a#*:./}"
      src="$ROOT/hosts/$host/$rel"
      rel="${rel%/.}"
      rm -rf "$dest/$rel"
      mkdir -p "$(dirname "$dest/$rel")"
      # "<folder>/." copies what the folder, or a link to it, holds; "--copy-links"
      # copies the file a link leads to.
      case "$a" in
        */.) mkdir "$dest/$rel" && cp -R "$src" "$dest/$rel" ;;
        *) if [ -n "$follow" ]; then cp -L "$src" "$dest/$rel"; else cp -R "$src" "$dest/$rel"; fi ;;
      esac
      # As rsync's "--chmod" does: the copied tree, the folders on its way, the target.
      if [ -n "$private" ]; then
        chmod -R "$private" "$dest/$rel"
        d="$rel"
        while [ "$d" != "${d%/*}" ]; do d="${d%/*}"; chmod "$private" "$dest/$d"; done
        chmod "$private" "$dest"
      fi ;;
  esac
done
[ "$word" = 24 ] && exit 24
exit 0
)SH";

  void install(const std::string& name, std::string_view body) const {
    const std::string path = bin() + "/" + name;
    fs::write_file(path, "#!/bin/sh\nROOT='" + dir_.path() + "'\n" + std::string(kLog) + std::string(body));
    ::chmod(path.c_str(), 0755);
  }

  fs::TempDir dir_;
};

// Every file and folder at or below `root` that group or others may use, as
// "<mode in octal> <path relative to root>" ("." for root); links are not followed.
inline std::vector<std::string> loose_entries(const std::string& root) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> loose;
  const auto check = [&](const stdfs::path& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      loose.push_back(std::string(mode) + " " + rel);
    }
  };
  check(root, ".");
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    check(entry.path(), entry.path().lexically_relative(root));
  }
  return loose;
}

// A UNIX socket bound at `path` (shorter than a socket address holds), with `mode`: an
// entry that cannot be opened. Open while the result lives.
inline fs::Fd bound_socket(const std::string& path, mode_t mode) {
  fs::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!sock || path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::chmod(path.c_str(), mode) != 0) return {};
  return sock;
}

// Every entry at or below `root`, links not followed, as "<path relative to root> <mode
// in octal>" followed by a file's content or a link's target, in path order: what must
// stay as it was when nothing is written, changed or deleted there.
inline std::vector<std::string> tree_state(const std::string& root) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> state;
  const auto add = [&](const stdfs::path& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      state.push_back("missing " + rel);
      return;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
    std::string line = rel + " " + mode;
    if (S_ISLNK(st.st_mode)) line += " -> " + stdfs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) line += ": " + fs::read_file(path);
    state.push_back(std::move(line));
  };
  add(root, ".");
  if (stdfs::is_directory(stdfs::symlink_status(root))) {
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
      add(entry.path(), entry.path().lexically_relative(root));
    }
  }
  std::sort(state.begin(), state.end());
  return state;
}

}  // namespace lirn::testing
