#include "lirn/gateway/remote_sync.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "lirn/adapters/remote.hpp"
#include "lirn/gateway/log.hpp"
#include "lirn/gateway/remote_mirror.hpp"
#include "lirn/model/host_name.hpp"
#include "lirn/store/store.hpp"
#include "lirn/tools/shell.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::gateway {
namespace {

constexpr std::string_view kSshOptions[] = {"-oBatchMode=yes", "-oConnectTimeout=10"};

// Lines as the tools write them: each ends at "\n", a "\r" before it dropped; no empty
// line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An rsync pattern that matches the path `rel` from the copy's root and nothing else. A
// backslash escapes only in a pattern with a wildcard, so escapes go in only then.
std::string literal_pattern(std::string_view rel) {
  const bool wild = rel.find_first_of("*?[") != std::string_view::npos;
  std::string pattern = "/";
  for (const char c : rel) {
    if (wild && (c == '*' || c == '?' || c == '[' || c == '\\')) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The sync paths that exist on the host, or the probe's error text.
std::variant<std::vector<std::string>, std::string> probe(const std::string& host, const std::stop_token& stop) {
  auto run = run_tool("ssh", "OpenSSH", probe_args(host, probe_command()), kProbeTimeLimit, std::nullopt, stop);
  if (auto* error = std::get_if<std::string>(&run)) return std::move(*error);
  const ToolOutput& output = std::get<ToolOutput>(run);
  if (output.exit_code != 0) return exit_error("ssh", output);
  const std::string out = utf8::to_valid(output.out);
  std::set<std::string, std::less<>> reported;
  for (const auto line : split_lines(out)) reported.emplace(text::trim(line));
  return present_remote_paths(reported);
}

// One round into the open mirror folder `mirror`, named `path`, leaving the paths in
// it named in `left` as they are.
RoundResult sync_round(const std::string& host, int mirror, const std::string& path,
                       const std::vector<std::string>& left, const std::stop_token& stop) {
  auto probed = probe(host, stop);
  if (auto* error = std::get_if<std::string>(&probed)) return {RoundEnd::Failure, std::move(*error)};
  const auto& present = std::get<std::vector<std::string>>(probed);
  if (auto error = remove_stale_copies(mirror, path, present)) return {RoundEnd::Failure, std::move(*error)};
  if (present.empty()) return {};
  // rsync starts in the folder checked and opened, whatever has taken its path since.
  auto run = run_tool("rsync", "rsync", rsync_args(host, present, left), kCopyTimeLimit, mirror, stop);
  if (auto* error = std::get_if<std::string>(&run)) return {RoundEnd::Failure, std::move(*error)};
  return classify_rsync(std::get<ToolOutput>(run));
}

// Whether `host` is still stored: a host removed since the sync began is not copied.
// A listing that fails says nothing of a removal, and the copy goes ahead.
bool still_stored(Store& store, const std::string& host) {
  try {
    const auto hosts = store.list_remote_hosts();
    return std::any_of(hosts.begin(), hosts.end(), [&](const RemoteHost& one) { return one.name == host; });
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

std::vector<std::string> all_sync_paths() {
  std::vector<std::string> paths;
  for (const auto& row : remote_agent_layouts()) paths.insert(paths.end(), row.paths.begin(), row.paths.end());
  return paths;
}

std::vector<std::string> present_remote_paths(const std::set<std::string, std::less<>>& reported) {
  std::vector<std::string> present;
  for (auto& path : all_sync_paths()) {
    if (reported.contains(path)) present.push_back(std::move(path));
  }
  return present;
}

std::string probe_command() {
  std::string words;
  for (const auto& path : all_sync_paths()) {
    if (!words.empty()) words += ' ';
    words += sh_quote(path);
  }
  const std::string script =
      "for p in " + words + "; do if [ -e \"$p\" ]; then printf \"%s\\n\" \"$p\"; fi; done";
  return "sh -c " + sh_quote(script);
}

std::vector<std::string> probe_args(std::string_view host, std::string_view remote_command) {
  std::vector<std::string> args(std::begin(kSshOptions), std::end(kSshOptions));
  args.emplace_back("--");
  args.emplace_back(host);
  args.emplace_back(remote_command);
  return args;
}

std::vector<std::string> rsync_args(std::string_view host, const std::vector<std::string>& present,
                                    const std::vector<std::string>& left) {
  // "--safe-links": a link that is absolute or climbs out of the copied tree would lead
  // out of the mirror into this machine's files; rsync leaves it out. The copies are as
  // private as the index, whatever the host has: no device, socket or pipe ("--no-D"),
  // no owner or group of the host's (as root, "-a" would keep them), no bits beyond the
  // owner's, nor setuid, setgid or sticky ("--chmod").
  std::vector<std::string> args = {"-az",   "-R",     "--delete", "--safe-links", "--no-D",
                                   "--no-o", "--no-g", "--chmod=go-rwx,ug-s,a-t"};
  for (const auto& row : remote_agent_layouts()) {
    for (const auto pattern : row.excludes) args.push_back(fmt::format("--exclude={}", pattern));
  }
  // An excluded path is neither sent nor deleted: rsync would write into a mount point
  // and delete what it holds, and set the mode of a file linked from outside.
  for (const auto& path : left) args.push_back("--exclude=" + literal_pattern(path));
  args.emplace_back("--timeout=120");
  args.emplace_back("-e");
  args.push_back(fmt::format("ssh {} {}", kSshOptions[0], kSshOptions[1]));
  args.emplace_back("--");
  for (const auto& path : present) args.push_back(fmt::format("{}:./{}", host, path));
  args.emplace_back(".");
  return args;
}

std::string exit_error(std::string_view program, const ToolOutput& output) {
  const std::string err = utf8::to_valid(output.err);
  const auto lines = split_lines(text::trim(err));
  std::string detail;
  const size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) detail += "; ";
    detail += lines[i];
  }
  detail = std::string(utf8::first_chars(detail, 500));
  if (output.exit_code) return fmt::format("{} exited with {}: {}", program, *output.exit_code, detail);
  // sigdescr_np, unlike strsignal, is safe beside other threads.
  const char* what = ::sigdescr_np(output.signal);
  if (what == nullptr) return fmt::format("{} terminated by signal {}: {}", program, output.signal, detail);
  return fmt::format("{} terminated by signal {} ({}): {}", program, output.signal, what, detail);
}

RoundResult classify_rsync(const ToolOutput& output) {
  if (output.exit_code == 0 || output.exit_code == 24) return {};
  if (output.exit_code != 23) return {RoundEnd::Failure, exit_error("rsync", output)};
  const std::string err = utf8::to_valid(output.err);
  size_t error_lines = 0;
  bool only_vanished = true;
  for (const auto line : split_lines(err)) {
    const bool error_line = contains(line, "rsync") && (contains(line, "error") || contains(line, "failed")) &&
                            !contains(line, "some files/attrs were not transferred");
    if (!error_line) continue;
    ++error_lines;
    only_vanished = only_vanished && contains(line, "No such file or directory");
  }
  const RoundEnd end = error_lines > 0 && only_vanished ? RoundEnd::VanishedFiles : RoundEnd::Failure;
  return {end, exit_error("rsync", output)};
}

std::optional<std::string> mirror_host(std::string_view index_path, const std::string& index_id,
                                       const std::string& host, std::stop_token stop) {
  if (!valid_host_name(host)) return "invalid host name";
  const auto mirror = remote_mirror_folder(index_path, host);
  if (!mirror) return "invalid host name";
  auto opened = make_private_mirror(*mirror, std::string(index_path), index_id);
  if (auto* error = std::get_if<std::string>(&opened)) {
    log_line(fmt::format("{} is not mirrored: {}", host, *error));
    return std::move(*error);
  }
  const int dir = std::get<fs::Fd>(opened).get();
  // A mirror from before copies were made private, or whatever the copy left untouched
  // (excluded files, a host not reached this time).
  const auto tightened = tighten_mirror(dir, *mirror);
  const auto& loose = tightened.failure;

  RoundResult round = sync_round(host, dir, *mirror, tightened.left, stop);
  if (round.end == RoundEnd::VanishedFiles) round = sync_round(host, dir, *mirror, tightened.left, stop);
  if (round.end == RoundEnd::Success) return loose;
  if (loose) round.error += "; " + *loose;
  return std::move(round.error);
}

void run_in_pool(size_t count, size_t workers, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min(workers, count);
  threads.reserve(wanted);
  try {
    while (threads.size() < wanted) threads.emplace_back(work);
  } catch (...) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::current_exception();
  }
  // The threads that did start take every item; with none, the caller's thread does.
  if (threads.empty()) work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

std::vector<HostSync> sync_hosts(Store& store, const std::vector<std::string>& hosts, HostLocks& locks) {
  const std::string index_path = store.path();
  if (!index_folder(index_path)) return {};
  // Every writable index has one (made anew when it was lost meanwhile); without it no
  // mirror could be told this index's.
  std::optional<std::string> index_id;
  try {
    index_id = store.own_index_id();
  } catch (const std::exception&) {
    index_id.reset();
  }
  std::vector<HostSync> outcomes(hosts.size());
  run_in_pool(hosts.size(), kSyncWorkers, [&](size_t i) {
    HostSync& outcome = outcomes[i];
    outcome.host = hosts[i];
    const HostLocks::Hold hold = locks.hold(outcome.host);
    if (!still_stored(store, outcome.host)) {
      // Its removal has purged its mirror, or waits to: no copy may bring it back.
      outcome.error = "the host was removed";
      return;
    }
    if (!index_id) {
      outcome.error = "the index keeps no id to mark its mirrors with";
    } else {
      outcome.error = mirror_host(index_path, *index_id, outcome.host, hold.stop());
    }
    try {
      store.record_remote_sync(outcome.host, outcome.error);
    } catch (const std::exception&) {
      // The index still holds the host's earlier state; only the caller can tell.
      outcome.recorded = false;
    }
  });
  return outcomes;
}

}  // namespace lirn::gateway
