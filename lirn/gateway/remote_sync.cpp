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

// The options both copies share, up to the remote shell. The copies are as private as
// the index, whatever the host has: no device, socket or pipe ("--no-D"), no owner or
// group of the host's (as root, "-a" would keep them), no bits beyond the owner's, nor
// setuid, setgid or sticky, on what is created ("--chmod"). An existing file keeps the
// mode the mirror gave it ("--no-p"): rsync would change it in place, and so under
// every other name of a file with other links (a hard-link backup's); a changed file is
// written anew and renamed over, which leaves those names as they were.
std::vector<std::string> copy_options(std::initializer_list<std::string_view> own,
                                      const std::vector<std::string>& left) {
  std::vector<std::string> args = {"-az", "-R"};
  args.insert(args.end(), own.begin(), own.end());
  for (const char* option : {"--no-D", "--no-o", "--no-g", "--no-p", "--chmod=go-rwx,ug-s,a-t"}) {
    args.emplace_back(option);
  }
  for (const auto& row : remote_agent_layouts()) {
    for (const auto pattern : row.excludes) args.push_back(fmt::format("--exclude={}", pattern));
  }
  // An excluded path is neither sent nor deleted: rsync would write into a mount point
  // and delete what it holds. The list comes on standard input, so that no count of
  // paths can make the command line too long.
  if (!left.empty()) {
    args.emplace_back("--from0");
    args.emplace_back("--exclude-from=-");
  }
  args.emplace_back("--timeout=120");
  args.emplace_back("-e");
  args.push_back(fmt::format("ssh {} {}", kSshOptions[0], kSshOptions[1]));
  args.emplace_back("--");
  return args;
}

// The sync paths that exist on the host, or the probe's error text.
std::variant<std::vector<RemotePath>, std::string> probe(const std::string& host, const std::stop_token& stop) {
  auto run = run_tool("ssh", "OpenSSH", probe_args(host, probe_command()), kProbeTimeLimit, std::nullopt, stop);
  if (auto* error = std::get_if<std::string>(&run)) return std::move(*error);
  const ToolOutput& output = std::get<ToolOutput>(run);
  if (output.exit_code != 0) return exit_error("ssh", output);
  const std::string out = utf8::to_valid(output.out);
  std::set<std::string, std::less<>> reported;
  for (const auto line : split_lines(out)) reported.emplace(text::trim(line));
  return present_remote_paths(reported);
}

// One rsync run with `args` into the open mirror folder `mirror`, reading `input`.
RoundResult run_copy(const std::vector<std::string>& args, int mirror, const std::optional<std::string>& input,
                     const std::stop_token& stop) {
  // rsync starts in the folder checked and opened, whatever has taken its path since.
  auto run = run_tool("rsync", "rsync", args, kCopyTimeLimit, mirror, stop, input);
  if (auto* error = std::get_if<std::string>(&run)) return {RoundEnd::Failure, std::move(*error)};
  return classify_rsync(std::get<ToolOutput>(run));
}

bool any_of_kind(const std::vector<RemotePath>& present, std::initializer_list<RemotePath::Kind> kinds) {
  return std::any_of(present.begin(), present.end(), [&](const RemotePath& p) {
    return std::find(kinds.begin(), kinds.end(), p.kind) != kinds.end();
  });
}

// One round into the open mirror folder `mirror`, named `path`, leaving the paths in
// it named in `left` as they are.
RoundResult sync_round(const std::string& host, int mirror, const std::string& path,
                       const std::vector<std::string>& left, const std::stop_token& stop) {
  auto probed = probe(host, stop);
  if (auto* error = std::get_if<std::string>(&probed)) return {RoundEnd::Failure, std::move(*error)};
  const auto& present = std::get<std::vector<RemotePath>>(probed);
  std::vector<std::string> present_paths;
  for (const auto& p : present) present_paths.push_back(p.path);
  if (auto error = remove_stale_copies(mirror, path, present_paths)) return {RoundEnd::Failure, std::move(*error)};
  const auto input = rsync_input(left);
  RoundResult round;
  const auto run = [&](const std::vector<std::string>& args) {
    RoundResult result = run_copy(args, mirror, input, stop);
    if (result.end != RoundEnd::Success) round = std::move(result);
  };
  if (any_of_kind(present, {RemotePath::Kind::Folder, RemotePath::Kind::File})) run(rsync_args(host, present, left));
  if (round.end != RoundEnd::Failure && any_of_kind(present, {RemotePath::Kind::LinkToFile})) {
    run(rsync_link_args(host, present, left));
  }
  return round;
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

std::vector<RemotePath> present_remote_paths(const std::set<std::string, std::less<>>& reported) {
  constexpr std::pair<std::string_view, RemotePath::Kind> kKinds[] = {
      {"d ", RemotePath::Kind::Folder}, {"f ", RemotePath::Kind::File}, {"l ", RemotePath::Kind::LinkToFile}};
  std::vector<RemotePath> present;
  for (auto& path : all_sync_paths()) {
    for (const auto& [word, kind] : kKinds) {
      if (!reported.contains(std::string(word) + path)) continue;
      present.push_back({std::move(path), kind});
      break;
    }
  }
  return present;
}

std::string probe_command() {
  std::string words;
  for (const auto& path : all_sync_paths()) {
    if (!words.empty()) words += ' ';
    words += sh_quote(path);
  }
  // "-d" and "-e" follow a link, "-L" tells one.
  const std::string script = "for p in " + words +
                             "; do if [ -e \"$p\" ]; then if [ -d \"$p\" ]; then k=d; elif [ -L \"$p\" ]; then k=l; "
                             "else k=f; fi; printf \"%s %s\\n\" \"$k\" \"$p\"; fi; done";
  return "sh -c " + sh_quote(script);
}

std::vector<std::string> probe_args(std::string_view host, std::string_view remote_command) {
  std::vector<std::string> args(std::begin(kSshOptions), std::end(kSshOptions));
  args.emplace_back("--");
  args.emplace_back(host);
  args.emplace_back(remote_command);
  return args;
}

std::vector<std::string> rsync_args(std::string_view host, const std::vector<RemotePath>& present,
                                    const std::vector<std::string>& left) {
  // "--safe-links": a link that is absolute or climbs out of the copied tree would lead
  // out of the mirror into this machine's files; rsync leaves it out.
  std::vector<std::string> args = copy_options({"--delete", "--safe-links"}, left);
  for (const auto& p : present) {
    // "<folder>/." names what the folder, or the host's link to it, holds: the link is
    // followed, and "-R" still keeps the path of the folder.
    if (p.kind == RemotePath::Kind::Folder) args.push_back(fmt::format("{}:./{}/.", host, p.path));
    if (p.kind == RemotePath::Kind::File) args.push_back(fmt::format("{}:./{}", host, p.path));
  }
  args.emplace_back(".");
  return args;
}

std::vector<std::string> rsync_link_args(std::string_view host, const std::vector<RemotePath>& present,
                                         const std::vector<std::string>& left) {
  // "--copy-links" follows the sync path's own link to the file; "--no-r" copies
  // nothing below it, should the link lead to a folder by then (with its own links).
  std::vector<std::string> args = copy_options({"--copy-links", "--no-r"}, left);
  for (const auto& p : present) {
    if (p.kind == RemotePath::Kind::LinkToFile) args.push_back(fmt::format("{}:./{}", host, p.path));
  }
  args.emplace_back(".");
  return args;
}

std::optional<std::string> rsync_input(const std::vector<std::string>& left) {
  if (left.empty()) return std::nullopt;
  std::string text;
  for (const auto& path : left) {
    text += literal_pattern(path);
    text += '\0';
  }
  return text;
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
