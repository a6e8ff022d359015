#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "lirn/gateway/http.hpp"
#include "lirn/gateway/pairing.hpp"
#include "lirn/gateway/poison_mutex.hpp"
#include "lirn/tools/mcp_server.hpp"

namespace lirn {
class Store;
}

namespace lirn::gateway {

// The MCP server over the current adapter roster; replaced whole when the roster is rebuilt.
struct GatewayRoster {
  tools::McpServer mcp;
};

// Everything the gateway keeps beyond one request. Shared by the accept loop and every
// connection thread through std::shared_ptr; thread-safe through its two locks, which
// are never held together.
class GatewayService {
 public:
  GatewayService(std::shared_ptr<Store> store, const std::vector<std::string>& allowed_origins,
                 GatewayRoster roster, PairingState pairing);

  Store& store() const { return *store_; }
  const std::shared_ptr<Store>& shared_store() const { return store_; }
  // Exact, case-sensitive membership.
  bool origin_allowed(const std::string& origin) const { return allowed_origins_.contains(origin); }
  PoisonMutex<GatewayRoster>& roster() { return roster_; }
  PoisonMutex<PairingState>& pairing() { return pairing_; }

  // The answer to a parsed request: the Origin check, then the route table; an allowed
  // origin is set on whatever the router answers. Throws only on a poisoned lock.
  HttpResponse respond(const HttpRequest& request);

  // 200 with every stored remote host and its sync state and session count, or 500.
  HttpResponse remote_hosts();
  // Replaces the roster with one built afresh for the store (so its remote adapters
  // follow the stored, enabled hosts), with an empty transcript cache. Under the roster
  // lock; a request being served with the old adapters finishes first.
  void rebuild_roster();
  // Held while remote mirrors are copied or purged, so that two syncs never copy into
  // one mirror at once and a purge never removes a mirror mid-copy. Taken alone.
  std::mutex& mirror_lock() { return mirror_lock_; }

 private:
  std::shared_ptr<Store> store_;
  std::unordered_set<std::string> allowed_origins_;
  PoisonMutex<GatewayRoster> roster_;
  PoisonMutex<PairingState> pairing_;
  std::mutex mirror_lock_;
};

}  // namespace lirn::gateway
