// The remote-host routes: list, add, remove, enable or disable hosts, list their
// projects, and mirror them followed by an index refresh.
#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "lirn/adapters/remote.hpp"
#include "lirn/gateway/log.hpp"
#include "lirn/gateway/remote_mirror.hpp"
#include "lirn/gateway/remote_sync.hpp"
#include "lirn/gateway/request_record.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/gateway/service.hpp"
#include "lirn/model/host_name.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/path.hpp"

namespace lirn::gateway {
namespace {

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// The error a sync answer shows for a host whose outcome the index did not take: the
// stored state is the earlier one, so the host must not read as synced, nor as never
// tried when its mirroring failed.
std::string unrecorded_error(const HostSync& sync) {
  if (sync.error) return *sync.error + "; the outcome could not be recorded in the index";
  return "the host was mirrored, but the outcome could not be recorded in the index";
}

// The sources of `host`'s mirror that the index refresh could not read, up to three of
// them named by their path in the mirror, or none.
std::optional<std::string> unread_text(std::span<const UnreadSource> unread, const std::string& host,
                                       const std::string& index_path) {
  constexpr size_t kNamed = 3;
  // The scan names what it read by absolute paths, whatever the index path's form.
  const auto folder = remote_mirror_folder(index_path, host);
  const std::string mirror = folder ? fs::absolute_path(*folder) + "/" : std::string();
  std::string named;
  size_t count = 0;
  for (const auto& source : unread) {
    if (source.host != host) continue;
    if (++count > kNamed) continue;
    std::string_view path = source.path;
    if (!mirror.empty() && path.starts_with(mirror)) path.remove_prefix(mirror.size());
    named += fmt::format("{}{}: {}", count > 1 ? "; " : "", path, source.error);
  }
  if (count == 0) return std::nullopt;
  if (count > kNamed) named += fmt::format("; and {} more", count - kNamed);
  return "the index could not read " + named;
}

// The error a sync answer shows for a host of the sync: the outcome the index took, or
// the one it could not take, and what the index refresh could not read of its mirror.
std::optional<std::string> synced_error(const HostSync& sync, std::optional<std::string> stored,
                                        std::span<const UnreadSource> unread, const std::string& index_path) {
  std::optional<std::string> error = sync.recorded ? std::move(stored) : unrecorded_error(sync);
  // The refresh reads nothing of a mirror the sync refused, for the reason the sync gave:
  // that is said once.
  std::vector<UnreadSource> rest;
  for (const auto& source : unread) {
    const bool refused_whole =
        sync.error && *sync.error == fmt::format("cannot create cache dir {}: {}", source.path, source.error);
    if (source.host != sync.host || !refused_whole) rest.push_back(source);
  }
  const auto unread_part = unread_text(rest, sync.host, index_path);
  if (!unread_part) return error;
  if (!error) return "the host was mirrored, but " + *unread_part;
  return *error + "; " + *unread_part;
}

// The rows of the remote hosts JSON. Each host of `synced` shows its outcome in this
// sync instead of the stored one when the index did not take it, and what the index
// refresh after it could not read in `unread`. None when the hosts cannot be read.
std::optional<Json> host_rows(Store& store, std::span<const HostSync> synced, std::span<const UnreadSource> unread) {
  std::map<std::string, int64_t> counts;
  try {
    counts = store.host_counts();
  } catch (const std::exception&) {
    counts.clear();  // counts that cannot be read show as 0
  }
  std::vector<RemoteHost> hosts;
  try {
    hosts = store.list_remote_hosts();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Json rows = Json::array();
  for (auto& host : hosts) {
    const auto count = counts.find(host.name);
    const auto sync = std::find_if(synced.begin(), synced.end(),
                                   [&](const HostSync& one) { return one.host == host.name; });
    if (sync != synced.end()) {
      host.last_sync_error = synced_error(*sync, std::move(host.last_sync_error), unread, store.path());
    }
    rows.push_back(Json{{"name", host.name},
                        {"enabled", host.enabled},
                        {"lastSyncAt", optional_json(host.last_sync_at)},
                        {"lastSyncError", optional_json(host.last_sync_error)},
                        {"sessionCount", count == counts.end() ? 0 : count->second}});
  }
  return rows;
}

HttpResponse hosts_answer(Store& store, std::span<const HostSync> synced = {},
                          std::span<const UnreadSource> unread = {}) {
  auto rows = host_rows(store, synced, unread);
  if (!rows) return HttpResponse::error(500, "remote host status is unavailable");
  return HttpResponse::json(200, Json{{"hosts", std::move(*rows)}});
}

// The answer to a sync whose index refresh failed: it says files were synced only as
// far as hosts were mirrored, and carries each host's outcome as the hosts answer does,
// since no later listing shows an outcome the index did not take.
HttpResponse refresh_failure(Store& store, std::span<const HostSync> synced, const tools::IndexRefresh& refresh) {
  const std::string& failure = *refresh.failure;
  const auto mirrored =
      std::count_if(synced.begin(), synced.end(), [](const HostSync& sync) { return !sync.error; });
  std::string message;
  if (mirrored == 0) {
    message = fmt::format("no remote files synced and index refresh failed: {}", failure);
  } else if (static_cast<size_t>(mirrored) < synced.size()) {
    message = fmt::format("remote files synced for some hosts but index refresh failed: {}", failure);
  } else {
    message = fmt::format("remote files synced but index refresh failed: {}", failure);
  }
  auto rows = host_rows(store, synced, refresh.unread);
  if (!rows) return HttpResponse::error(500, message);
  return HttpResponse::json(500, Json{{"error", std::move(message)}, {"hosts", std::move(*rows)}});
}

}  // namespace

HttpResponse GatewayService::remote_hosts() { return hosts_answer(*store_); }

HttpResponse list_remotes(GatewayService& service, const HttpRequest&) { return service.remote_hosts(); }

HttpResponse add_remote(GatewayService& service, const HttpRequest& request) {
  const auto req = read_host_request(request.body);
  if (!req) return HttpResponse::error(400, "remote host needs a JSON name");
  if (!valid_host_name(req->name)) return HttpResponse::error(400, "invalid remote host name");
  try {
    service.store().add_remote_host(req->name);
  } catch (const std::exception&) {
    // The name passed: the index refused the write (another process's lock, say).
    return HttpResponse::error(500, "could not add remote host");
  }
  service.rebuild_roster();
  return service.remote_hosts();
}

HttpResponse remove_remote(GatewayService& service, const HttpRequest& request) {
  const auto req = read_host_request(request.body);
  // A stored host goes whatever its name (a row from an older index or another
  // program may break the name rule); only the empty name, that of the local
  // sessions, never names one.
  if (!req || req->name.empty()) return HttpResponse::error(400, "remote host needs a JSON name");
  bool stored = false;
  try {
    const auto hosts = service.store().list_remote_hosts();
    stored = std::any_of(hosts.begin(), hosts.end(), [&](const RemoteHost& host) { return host.name == req->name; });
  } catch (const std::exception&) {
    // The removal of its mirror that follows cannot list the hosts either, and removes nothing.
  }
  try {
    service.store().remove_remote_sessions(req->name);
    service.store().remove_remote_host(req->name);
    // Once more after the row: a refresh running meanwhile with the roster from before
    // may have written some back. One that reads the hosts after the row went clears
    // them itself; what one wrote before that read is cleared here.
    service.store().remove_remote_sessions(req->name);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "could not remove remote host");
  }
  {
    // Its copy, if one runs, ends now; the removal of its mirror waits only for that, and
    // touches no other host's mirror, whose copy may be running.
    auto& locks = service.mirror_locks();
    locks.cancel(req->name);
    const HostLocks::Hold hold = locks.hold(req->name);
    if (const auto failure = remove_host_mirror(service.store(), req->name, stored)) log_line(*failure);
  }
  service.rebuild_roster();
  return service.remote_hosts();
}

HttpResponse set_remote_enabled(GatewayService& service, const HttpRequest& request) {
  const auto req = read_enabled_request(request.body);
  // As for removal: any stored name, never the empty one of the local sessions.
  if (!req || req->name.empty()) return HttpResponse::error(400, "remote host update needs name and enabled");
  try {
    service.store().set_remote_host_enabled(req->name, req->enabled);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "could not update remote host");
  }
  if (!req->enabled) {
    try {
      service.store().remove_remote_sessions(req->name);
    } catch (const std::exception&) {
      return HttpResponse::error(500, "remote host updated but stale sessions could not be cleared");
    }
  }
  service.rebuild_roster();
  return service.remote_hosts();
}

HttpResponse remote_projects(GatewayService& service, const HttpRequest&) {
  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    pairs = service.store().remote_project_paths();
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Remote projects are unavailable");
  }
  Json rows = Json::array();
  for (const auto& [host, path] : pairs) rows.push_back(Json{{"host", host}, {"path", path}});
  return HttpResponse::json(200, Json{{"projects", std::move(rows)}});
}

HttpResponse sync_remotes(GatewayService& service, const HttpRequest& request) {
  const auto req = read_sync_request(request.body);
  if (!req) return HttpResponse::error(400, "sync request needs a JSON hosts array");
  if (req->hosts.size() > kMaxSyncHosts) return HttpResponse::error(400, "sync request names more than 256 hosts");
  const auto enabled = service.store().enabled_remote_host_names();

  std::vector<std::string> hosts;
  if (req->hosts.empty()) {
    hosts = enabled;
  } else {
    for (const auto& name : req->hosts) {
      const bool known = std::find(enabled.begin(), enabled.end(), name) != enabled.end();
      const bool repeated = std::find(hosts.begin(), hosts.end(), name) != hosts.end();
      if (!known || repeated) return HttpResponse::error(400, "hosts must be enabled Lirn remote hosts");
      hosts.push_back(name);
    }
  }

  const auto synced = sync_hosts(service.store(), hosts, service.mirror_locks());
  const auto refresh = service.refresh_index();
  if (refresh.failure) return refresh_failure(service.store(), synced, refresh);
  return hosts_answer(service.store(), synced, refresh.unread);
}

}  // namespace lirn::gateway
