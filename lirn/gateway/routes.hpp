#pragma once

#include <span>
#include <string_view>

#include "lirn/gateway/http.hpp"

// The route table and the route bodies. Each body answers one method and path; the
// dispatcher checks the bearer token first for the rows that need one.
namespace lirn::gateway {

class GatewayService;

enum class Access { Open, Bearer };

using RouteBody = HttpResponse (*)(GatewayService& service, const HttpRequest& request);

struct Route {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  Access access;
  RouteBody body;
};

// Every route the gateway serves, in table order.
std::span<const Route> route_table();

// OPTIONS on a table path, a table row, or 404 "not found". No CORS origin is set here.
HttpResponse dispatch(GatewayService& service, const HttpRequest& request);

// POST /v1/pair.
HttpResponse pair(GatewayService& service, const HttpRequest& request);
// GET /v1/health and POST /mcp.
HttpResponse health(GatewayService& service, const HttpRequest& request);
HttpResponse mcp(GatewayService& service, const HttpRequest& request);
// GET /v1/sessions, POST /v1/sessions/page and /v1/sessions/search.
HttpResponse sessions(GatewayService& service, const HttpRequest& request);
HttpResponse session_page(GatewayService& service, const HttpRequest& request);
HttpResponse search_sessions(GatewayService& service, const HttpRequest& request);
// POST /v1/sessions/detail, /favorite, /pinned, /hide, /restore; GET /v1/sessions/hidden.
HttpResponse session_detail(GatewayService& service, const HttpRequest& request);
HttpResponse set_favorite(GatewayService& service, const HttpRequest& request);
HttpResponse set_pinned(GatewayService& service, const HttpRequest& request);
HttpResponse hide_session(GatewayService& service, const HttpRequest& request);
HttpResponse hidden_sessions(GatewayService& service, const HttpRequest& request);
HttpResponse restore_session(GatewayService& service, const HttpRequest& request);
// GET /v1/insights.
HttpResponse insights(GatewayService& service, const HttpRequest& request);
// GET /v1/remotes, /v1/remote/projects; POST /v1/remotes/add, /remove, /enabled and
// /v1/remote/sync (which mirrors hosts and then refreshes the index).
HttpResponse list_remotes(GatewayService& service, const HttpRequest& request);
HttpResponse add_remote(GatewayService& service, const HttpRequest& request);
HttpResponse remove_remote(GatewayService& service, const HttpRequest& request);
HttpResponse set_remote_enabled(GatewayService& service, const HttpRequest& request);
HttpResponse remote_projects(GatewayService& service, const HttpRequest& request);
HttpResponse sync_remotes(GatewayService& service, const HttpRequest& request);

}  // namespace lirn::gateway
