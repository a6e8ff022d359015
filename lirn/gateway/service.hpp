#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "lirn/gateway/host_locks.hpp"
#include "lirn/gateway/http.hpp"
#include "lirn/gateway/pairing.hpp"
#include "lirn/gateway/poison_mutex.hpp"
#include "lirn/tools/mcp_server.hpp"

namespace lirn {
class Store;
}

namespace lirn::gateway {

struct Route;

// The MCP server over the current adapter roster; replaced whole when the roster is rebuilt.
struct GatewayRoster {
  tools::McpServer mcp;
};

// A request admitted from its head: the route that answers it and the CORS origin its
// answer carries.
struct Admitted {
  const Route* route;
  std::optional<std::string> cors_origin;
};

// Everything the gateway keeps beyond one request. Shared by the accept loop and every
// connection thread through std::shared_ptr; thread-safe through its locks, which are
// never held together. The roster lock is held only to take or replace the current
// roster: a request works on the roster it took, outside the lock, and the roster it
// took lives as long as the request needs it.
class GatewayService {
 public:
  GatewayService(std::shared_ptr<Store> store, const std::vector<std::string>& allowed_origins,
                 GatewayRoster roster, PairingState pairing);

  Store& store() const { return *store_; }
  const std::shared_ptr<Store>& shared_store() const { return store_; }
  // Exact, case-sensitive membership.
  bool origin_allowed(const std::string& origin) const { return allowed_origins_.contains(origin); }
  PoisonMutex<PairingState>& pairing() { return pairing_; }
  // The current roster, taken under the roster lock (throws when it is poisoned).
  std::shared_ptr<GatewayRoster> roster();

  // From the head alone, before any body is read: the Origin check, then the route
  // table's admission (route, bearer token and the route's body limit, so that nothing
  // unauthenticated or oversized is ever read). An answer carries the allowed origin,
  // if any; a 403 for a foreign origin does not. Throws only on a poisoned lock.
  std::variant<HttpResponse, Admitted> admit(const HttpRequest& head, uint64_t content_length);
  // The admitted route's answer to the whole request, with the allowed origin set.
  HttpResponse run(const Admitted& admitted, const HttpRequest& request);
  // admit, then run, for a request already read whole.
  HttpResponse respond(const HttpRequest& request);

  // 200 with every stored remote host and its sync state and session count, or 500.
  HttpResponse remote_hosts();
  // Replaces the roster with one built afresh for the store (so its remote adapters
  // follow the stored, enabled hosts), with an empty transcript cache. The new roster
  // is built outside the roster lock; requests that took the old one finish with it.
  // Rebuilds run one at a time, so the last one reflects the last change.
  void rebuild_roster();
  // An incremental index scan with the current roster's adapters, outside the roster
  // lock (scans never overlap: the scanner has a gate of its own). The one place the
  // restore and sync routes refresh. A host the roster taken had, removed or disabled
  // since, loses again the sessions the scan may have written after its own were
  // cleared; so a host's removal leaves none of its sessions, whenever it happens.
  tools::IndexRefresh refresh_index();
  // One lock per host's mirror, held while it is copied or removed, so that two syncs
  // never copy into one mirror at once, a removal never deletes a mirror mid-copy, and
  // no request waits for another host's copy.
  HostLocks& mirror_locks() { return mirror_locks_; }

 private:
  std::shared_ptr<Store> store_;
  std::unordered_set<std::string> allowed_origins_;
  PoisonMutex<std::shared_ptr<GatewayRoster>> roster_;
  std::mutex rebuild_lock_;
  PoisonMutex<PairingState> pairing_;
  HostLocks mirror_locks_;
};

}  // namespace lirn::gateway
