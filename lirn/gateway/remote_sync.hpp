#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/gateway/host_locks.hpp"
#include "lirn/gateway/remote_process.hpp"

namespace lirn {
class Store;
}

// Mirroring remote hosts' agent stores with ssh and rsync into "remotes/<host>" beside
// the index, so that the roster's remote adapters can index them.
namespace lirn::gateway {

// Wall-clock limits on one probe and one copy, on top of ssh's connect time-out and
// rsync's time-out without data, so that a host that hangs cannot hold a request for ever.
inline constexpr std::chrono::seconds kProbeTimeLimit{120};
inline constexpr std::chrono::seconds kCopyTimeLimit{3600};

// Every path of the remote layout table, in table order, each once.
std::vector<std::string> all_sync_paths();

// A sync path a host has, as its probe found it there, links followed.
struct RemotePath {
  enum class Kind {
    Folder,      // a folder, or a link to one: its content is copied
    File,        // anything else that is not a link
    LinkToFile,  // a link to a file (or to anything but a folder): the file is copied
  };
  std::string path;
  Kind kind = Kind::File;
  bool operator==(const RemotePath&) const = default;
};
// The sync paths, in table order, that a line the host reported names: "<kind> <path>",
// the kind "d" (folder), "f" (file) or "l" (link to a file).
std::vector<RemotePath> present_remote_paths(const std::set<std::string, std::less<>>& reported);

// The remote command that prints a line "<kind> <path>" for every sync path that
// exists: "sh -c '<script>'", built from the fixed table only.
std::string probe_command();
// ssh's arguments for the probe; "--" keeps the host from being read as an option.
std::vector<std::string> probe_args(std::string_view host, std::string_view remote_command);
// rsync's arguments copying the folders and files of `present` from `host` into the
// folder it starts in (the mirror, entered through its descriptor), keeping the paths
// relative to the remote home: plain files, folders and links only, private to the
// owner, without the host's owners, and no existing file's mode changed in place. A
// folder is named with "/." so that the host's link to it is followed, and nothing else
// is: a link below it that is absolute or climbs out is not copied. The paths in the
// mirror named in `left` are neither written nor deleted; they are read from standard
// input (rsync_input), never given one argument each. The remote shell is built from
// fixed words only.
std::vector<std::string> rsync_args(std::string_view host, const std::vector<RemotePath>& present,
                                    const std::vector<std::string>& left = {});
// rsync's arguments copying the files that the links of `present` lead to (its
// LinkToFile paths), each as a file of its own at the link's path; nothing below a path
// is copied, should it be a folder by then. Otherwise as rsync_args.
std::vector<std::string> rsync_link_args(std::string_view host, const std::vector<RemotePath>& present,
                                         const std::vector<std::string>& left = {});
// What rsync reads on standard input with those arguments: the paths in `left`, each a
// pattern matching that path from the mirror alone, each ended by a NUL. None when
// `left` is empty.
std::optional<std::string> rsync_input(const std::vector<std::string>& left);

// The error text of a program that did not end as wanted: the exit code (or the signal,
// by number and description) and the last three lines of its standard error, at most
// 500 characters.
std::string exit_error(std::string_view program, const ToolOutput& output);

enum class RoundEnd { Success, Failure, VanishedFiles };
struct RoundResult {
  RoundEnd end = RoundEnd::Success;
  std::string error;  // empty on success
};
// An rsync run's result: exit 0 and 24 succeed; 23 whose rsync error lines all say
// "No such file or directory" is a vanished-file failure, worth one more round.
RoundResult classify_rsync(const ToolOutput& output);

// Mirrors one host into its folder beside the index at `index_path`, whose id
// `index_id` marks the mirrors it makes: none on success, else the one error text to
// store for the host (a mirror folder refused is also logged). Checks the name first;
// starts nothing and creates nothing for a name that is not a host name. Once `stop`
// is requested, ends its ssh or rsync and starts no other.
std::optional<std::string> mirror_host(std::string_view index_path, const std::string& index_id,
                                       const std::string& host, std::stop_token stop = {});

// How many hosts a sync mirrors at once.
inline constexpr size_t kSyncWorkers = 4;

// Runs task(0) to task(count - 1) on at most `workers` threads (each takes the next
// item when done with one) and returns once all have ended. Throws the first exception
// a task threw, after every item has run; a thread that cannot be started leaves its
// share to the others.
void run_in_pool(size_t count, size_t workers, const std::function<void(size_t)>& task);

// One host's outcome in a sync.
struct HostSync {
  std::string host;
  std::optional<std::string> error;  // none when the host was mirrored
  // False when the index could not take the outcome (its write failed, say under
  // another process's write lock): the index still shows the earlier sync state.
  bool recorded = true;
};

// Mirrors every named host, kSyncWorkers at a time, and records each outcome in the
// index; returns once all have ended, with each host's outcome in the given order (none
// when the index has no folder). Each host is mirrored under its lock in `locks`, and
// only while it is still stored: one removed meanwhile is left alone (its copy ended
// when its removal cancels the lock). Throws only when a mirroring ends abnormally
// (after the others have ended). Holds no other gateway lock.
std::vector<HostSync> sync_hosts(Store& store, const std::vector<std::string>& hosts, HostLocks& locks);

}  // namespace lirn::gateway
