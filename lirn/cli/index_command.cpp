#include "lirn/cli/index_command.hpp"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <array>
#include <atomic>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/scan/build_index.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"

namespace lirn::cli {
namespace {

struct StopSignal {
  int number;
  const char* name;
};
constexpr std::array<StopSignal, 3> kStopSignals = {{{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}};

// The signal that asked the running build to stop; 0 while none did. Set only by the
// handler, which may run on any thread of the build.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void request_stop(int number) { stop_signal.store(number, std::memory_order_relaxed); }

// Routes the stop signals to request_stop while it lives, then puts back what was
// there. A signal ignored on entry (nohup, a background job) stays ignored.
class StopSignals {
 public:
  StopSignals() {
    stop_signal.store(0);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    // The build's reads and writes go on and the scan stops between steps; a second
    // signal, while a long step (the commit, the final merge) runs, ends the process at
    // once, and the next build sweeps the staging file its lock no longer guards.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      struct sigaction old {};
      if (::sigaction(kStopSignals[i].number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      if (::sigaction(kStopSignals[i].number, &action, &previous_[i]) == 0) installed_[i] = true;
    }
  }
  ~StopSignals() {
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kStopSignals[i].number, &previous_[i], nullptr);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::array<struct sigaction, kStopSignals.size()> previous_{};
  std::array<bool, kStopSignals.size()> installed_{};
};

// Tells the build to stop once a stop signal has arrived; reports nothing.
class StopOnSignal final : public ScanEvents {
 public:
  void on_progress(const ScanProgress&) override {}
  void on_sessions_changed() override {}
  void on_rescan_needed() override {}
  bool stop_requested() const override { return stop_signal.load(std::memory_order_relaxed) != 0; }
};

Output interrupted(int number, const std::string& path) {
  const char* name = "a signal";
  for (const auto& s : kStopSignals) {
    if (s.number == number) name = s.name;
  }
  return failure(fmt::format("interrupted by {}; no index was built at {}", name, path),
                 static_cast<uint8_t>(128 + number));
}

std::string plural(size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); }

std::string link_target(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return target;
}

}  // namespace

std::optional<std::string> index_path_refusal(const std::string& path) {
  constexpr std::string_view kGiveFile = "; give --db the path of a file";
  // Such a name can only ever be a folder; the build would make that folder and then
  // find it "already there".
  const size_t slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (path.ends_with('/') || last == "." || last == "..") {
    return fmt::format("the index path {} names a folder (it ends in \"{}\"){}", path,
                       path.ends_with('/') ? std::string_view("/") : last, kGiveFile);
  }
  struct stat entry {};
  // Missing, or unreadable for a reason the build states when it tries to make the folder.
  if (::lstat(path.c_str(), &entry) != 0) return std::nullopt;
  if (S_ISREG(entry.st_mode)) return std::nullopt;  // an index, or what a user keeps there
  if (!S_ISLNK(entry.st_mode)) {
    return fmt::format("the index path {} is {}, not a file{}", path, fs::kind_of(entry.st_mode), kGiveFile);
  }
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      return fmt::format("the index path {} is a symbolic link to {}, which does not exist; give --db the path of a "
                         "new file",
                         path, link_target(path));
    }
    return fmt::format("the index path {} is a symbolic link to {}, which cannot be read: {}{}", path,
                       link_target(path), errno_text(err), kGiveFile);
  }
  // A link to a file is taken as the index it names: it exists, so nothing is built.
  if (S_ISREG(target.st_mode)) return std::nullopt;
  return fmt::format("the index path {} is a symbolic link to {}, which is {}, not a file{}", path, link_target(path),
                     fs::kind_of(target.st_mode), kGiveFile);
}

Output index_summary(const std::string& path, int64_t sessions, size_t agents, const ScanSummary& scan) {
  std::string text = fmt::format("Indexed {} session{} from {} agent{} into {}.\n", sessions, sessions == 1 ? "" : "s",
                                 agents, agents == 1 ? "" : "s", text::escape_line(path));
  std::vector<std::string> missing;
  if (scan.parse_failures > 0) {
    missing.push_back(plural(scan.parse_failures, "session", "sessions") + " could not be parsed");
  }
  if (scan.write_failures > 0) {
    missing.push_back(plural(scan.write_failures, "session", "sessions") + " could not be written");
  }
  if (scan.unreadable > 0) {
    missing.push_back(plural(scan.unreadable, "file, folder, store or row", "files, folders, stores or rows") +
                      " could not be read");
  }
  if (scan.shared_keys > 0) {
    missing.push_back(plural(scan.shared_keys, "source", "sources") + " left out for another of the same session key");
  }
  if (scan.skipped_rows > 0) {
    missing.push_back(plural(scan.skipped_rows, "store row", "store rows") + " naming no session could not be read");
  }
  if (!missing.empty()) {
    // A store row without a session id has nothing to name, so it gets no line of its own.
    const bool lines_above =
        scan.parse_failures > 0 || scan.write_failures > 0 || scan.unreadable > 0 || scan.shared_keys > 0;
    text += fmt::format("Not indexed: {}{}.\n", fmt::join(missing, "; "),
                        lines_above ? " (the [scanner] lines above say which)" : "");
  }
  text += "Launch Lirn to keep it current — it watches the agents' files while it runs.";
  return {std::move(text), false, static_cast<uint8_t>(scan.index_behind() ? 1 : 0)};
}

Output run_index(const std::optional<std::string>& db) {
  // Whatever becomes of this run: a copy a killed run or gateway left can be large.
  remove_dead_copies();
  const std::string path = path_or_default(db);
  // Refused before anything is made or scanned: a build from a home that is not there
  // would be an empty index that every later `index` takes as the index. The home
  // matters only when there is no index yet.
  auto refusal = index_path_refusal(path);
  if (!refusal && !fs::exists(path)) refusal = agent_home_problem();
  if (refusal) return report(CliError(std::move(*refusal), CliError::Usage::Hide));
  std::optional<BuiltIndex> built;
  try {
    const StopSignals signals;
    StopOnSignal events;
    built = build_index(path, events);
  } catch (const std::exception& e) {
    if (const int number = stop_signal.load()) return interrupted(number, path);
    return report(tools::ToolError::internal(full_text(e)));
  }
  if (!built) {
    return report(fmt::format("An index already exists at {}. Launch Lirn to update or rebuild it.",
                              text::escape_line(path)));
  }
  try {
    SessionFilter every;  // neutral: no window, agents, projects or query; archived left out
    every.limit = 1;
    const int64_t sessions = built->store->list_sessions(every).second;
    const size_t agents = built->store->agent_counts().size();
    return index_summary(path, sessions, agents, built->summary);
  } catch (const std::exception& e) {
    return report(tools::ToolError::internal(
        fmt::format("cannot count the sessions of the new index {}: {}", path, full_text(e))));
  }
}

}  // namespace lirn::cli
