#include "lirn/gateway/service.hpp"

#include <set>

#include <fmt/format.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/store/store.hpp"

namespace lirn::gateway {

GatewayService::GatewayService(std::shared_ptr<Store> store, const std::vector<std::string>& allowed_origins,
                               GatewayRoster roster, PairingState pairing)
    : store_(std::move(store)),
      allowed_origins_(allowed_origins.begin(), allowed_origins.end()),
      roster_("gateway roster lock", std::make_shared<GatewayRoster>(std::move(roster))),
      pairing_("pairing state lock", std::move(pairing)) {}

std::shared_ptr<GatewayRoster> GatewayService::roster() { return *roster_.lock(); }

std::variant<HttpResponse, Admitted> GatewayService::admit(const HttpRequest& head, uint64_t content_length) {
  std::optional<std::string> cors;
  if (const std::string* origin = head.header("origin")) {
    if (!origin_allowed(*origin)) return HttpResponse::error(403, "origin is not allowed");
    cors = *origin;
  }
  auto admitted = gateway::admit(*this, head, content_length);
  if (auto* answer = std::get_if<HttpResponse>(&admitted)) {
    answer->cors_origin = std::move(cors);
    return std::move(*answer);
  }
  return Admitted{std::get<const Route*>(admitted), std::move(cors)};
}

HttpResponse GatewayService::run(const Admitted& admitted, const HttpRequest& request) {
  HttpResponse response = admitted.route->body(*this, request);
  response.cors_origin = admitted.cors_origin;
  return response;
}

HttpResponse GatewayService::respond(const HttpRequest& request) {
  auto admitted = admit(request, request.body.size());
  if (auto* answer = std::get_if<HttpResponse>(&admitted)) return std::move(*answer);
  return run(std::get<Admitted>(admitted), request);
}

void GatewayService::rebuild_roster() {
  std::lock_guard one_at_a_time(rebuild_lock_);
  AdapterRoster fresh = create_adapter_roster_for(*store_);
  auto next = std::make_shared<GatewayRoster>(GatewayRoster{tools::McpServer(std::move(fresh.adapters), store_)});
  auto current = roster_.lock();
  current->swap(next);
  // The old roster is released here, or by the last request still using it.
}

tools::IndexRefresh GatewayService::refresh_index() {
  const auto taken = roster();
  tools::IndexRefresh refresh = taken->mcp.refresh_index();
  // The hosts are read after the scan has written its last session: a host removed (or
  // disabled) before that read is cleared here; for one whose row changes after it, the
  // removal (or disabling) clears the host's sessions after its row changed, so after
  // every write of this scan.
  std::set<std::string> scanned;
  for (const auto& adapter : taken->mcp.adapters()) {
    if (!adapter->host().empty()) scanned.insert(adapter->host());
  }
  if (scanned.empty()) return refresh;
  try {
    for (const auto& host : store_->list_remote_hosts()) {
      if (host.enabled) scanned.erase(host.name);
    }
    for (const auto& gone : scanned) store_->remove_remote_sessions(gone);
  } catch (const std::exception& e) {
    const std::string why = fmt::format("the sessions of removed remote hosts could not be cleared: {}", e.what());
    refresh.failure = refresh.failure ? *refresh.failure + "; " + why : why;
  }
  return refresh;
}

}  // namespace lirn::gateway
