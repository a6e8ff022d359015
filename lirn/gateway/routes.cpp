#include "lirn/gateway/routes.hpp"

#include "lirn/gateway/pairing.hpp"
#include "lirn/gateway/service.hpp"

namespace lirn::gateway {
namespace {

constexpr Route kRoutes[] = {
    {"POST", "/v1/pair", Access::Open, pair},
    {"GET", "/v1/health", Access::Bearer, health},
    {"GET", "/v1/insights", Access::Bearer, insights},
    {"POST", "/mcp", Access::Bearer, mcp},
    {"POST", "/v1/remote/sync", Access::Bearer, sync_remotes},
    {"GET", "/v1/remote/projects", Access::Bearer, remote_projects},
    {"GET", "/v1/sessions", Access::Bearer, sessions},
    {"POST", "/v1/sessions/page", Access::Bearer, session_page},
    {"POST", "/v1/sessions/search", Access::Bearer, search_sessions},
    {"POST", "/v1/sessions/detail", Access::Bearer, session_detail},
    {"POST", "/v1/sessions/favorite", Access::Bearer, set_favorite},
    {"POST", "/v1/sessions/pinned", Access::Bearer, set_pinned},
    {"POST", "/v1/sessions/hide", Access::Bearer, hide_session},
    {"GET", "/v1/sessions/hidden", Access::Bearer, hidden_sessions},
    {"POST", "/v1/sessions/restore", Access::Bearer, restore_session},
    {"GET", "/v1/remotes", Access::Bearer, list_remotes},
    {"POST", "/v1/remotes/add", Access::Bearer, add_remote},
    {"POST", "/v1/remotes/remove", Access::Bearer, remove_remote},
    {"POST", "/v1/remotes/enabled", Access::Bearer, set_remote_enabled},
};

// The bearer check: the pairing lock is held only for the token lookup.
bool has_valid_token(GatewayService& service, const HttpRequest& request) {
  const auto token = bearer_token(request.header("authorization"));
  if (!token) return false;
  auto pairing = service.pairing().lock();
  return authorize(*pairing, *token, Clock::now());
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

HttpResponse dispatch(GatewayService& service, const HttpRequest& request) {
  bool known_path = false;
  for (const Route& route : kRoutes) {
    if (route.path != request.path) continue;
    known_path = true;
    if (route.method != request.method) continue;
    if (route.access == Access::Bearer && !has_valid_token(service, request)) {
      return HttpResponse::error(401, "valid bearer token required");
    }
    return route.body(service, request);
  }
  if (known_path && request.method == "OPTIONS") return HttpResponse::empty(204);
  return HttpResponse::error(404, "not found");
}

}  // namespace lirn::gateway
