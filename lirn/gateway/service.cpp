#include "lirn/gateway/service.hpp"

#include "lirn/adapters/roster.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/store/store.hpp"

namespace lirn::gateway {

GatewayService::GatewayService(std::shared_ptr<Store> store, const std::vector<std::string>& allowed_origins,
                               GatewayRoster roster, PairingState pairing)
    : store_(std::move(store)),
      allowed_origins_(allowed_origins.begin(), allowed_origins.end()),
      roster_("gateway roster lock", std::move(roster)),
      pairing_("pairing state lock", std::move(pairing)) {}

HttpResponse GatewayService::respond(const HttpRequest& request) {
  std::optional<std::string> cors;
  if (const std::string* origin = request.header("origin")) {
    if (!origin_allowed(*origin)) return HttpResponse::error(403, "origin is not allowed");
    cors = *origin;
  }
  HttpResponse response = dispatch(*this, request);
  response.cors_origin = std::move(cors);
  return response;
}

void GatewayService::rebuild_roster() {
  auto roster = roster_.lock();
  AdapterRoster fresh = create_adapter_roster_for(*store_);
  *roster = GatewayRoster{tools::McpServer(std::move(fresh.adapters), store_)};
}

}  // namespace lirn::gateway
