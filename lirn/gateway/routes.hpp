#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <variant>

#include "lirn/gateway/http.hpp"

// The route table and the route bodies. Each body answers one method and path; the
// dispatcher checks the bearer token, from the head alone, for the rows that need one,
// and the route's body limit, before any body is read.
namespace lirn::gateway {

class GatewayService;

enum class Access { Open, Bearer };
// Whether the index reads of a request are held to the read time budget. A budget that
// runs out has the answer replaced by a 503 that asks for a retry, so every route that
// changes the index is Unbounded: its answer must say what it did (a change may wait
// for another process's write lock, and reads back after it). Their reads are few and
// small; a sync may copy for a long time first.
enum class Reads { Budgeted, Unbounded };

using RouteBody = HttpResponse (*)(GatewayService& service, const HttpRequest& request);

struct Route {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  Access access;
  RouteBody body;
  size_t body_limit;  // a longer body is answered 413 unread
  Reads reads;
};

// Every route the gateway serves, in table order.
std::span<const Route> route_table();

// Routing from the head alone, before any body is read: the route that will answer,
// or the answer itself: 204 for OPTIONS on a table path, 404 "not found", 401 "valid
// bearer token required", 413 when the declared body is longer than the route takes.
// No CORS origin is set here.
std::variant<HttpResponse, const Route*> admit(GatewayService& service, const HttpRequest& head,
                                               uint64_t content_length);

// The fixed refusal of a search text, already trimmed as the routes search it, that a
// route will not run: longer than a search takes (kMaxSearchBytes), or more words; none
// when the text may be searched.
std::optional<std::string_view> query_refusal(std::string_view query);

// The most host names a sync request may list.
inline constexpr size_t kMaxSyncHosts = 256;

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
