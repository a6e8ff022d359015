/*
 * Holds the fixed table of routes and chooses one from the request head alone, before any body is
 * read. admit scans the table for the path, then the method. For Bearer rows it checks the token
 * against the pairing state, then it compares the declared length with the row's limit.
 * query_refusal is a separate check of a search text's size and word count.
 */
#include "lirn/gateway/routes.hpp"

#include "lirn/gateway/pairing.hpp"
#include "lirn/gateway/service.hpp"
#include "lirn/store/store.hpp"

namespace lirn::gateway {
namespace {

constexpr auto kBudgeted = Reads::Budgeted;
constexpr auto kUnbounded = Reads::Unbounded;

// A GET carries no body worth reading; the record limit lets a client's stray one pass.
constexpr Route kRoutes[] = {
    {"POST", "/v1/pair", Access::Open, pair, kPairBodyLimit, kBudgeted},
    {"GET", "/v1/health", Access::Bearer, health, kRecordBodyLimit, kBudgeted},
    {"GET", "/v1/insights", Access::Bearer, insights, kRecordBodyLimit, kBudgeted},
    {"POST", "/mcp", Access::Bearer, mcp, kMcpBodyLimit, kBudgeted},
    {"POST", "/v1/remote/sync", Access::Bearer, sync_remotes, kRecordBodyLimit, kUnbounded},
    {"GET", "/v1/remote/projects", Access::Bearer, remote_projects, kRecordBodyLimit, kBudgeted},
    {"GET", "/v1/sessions", Access::Bearer, sessions, kRecordBodyLimit, kBudgeted},
    {"POST", "/v1/sessions/page", Access::Bearer, session_page, kRecordBodyLimit, kBudgeted},
    {"POST", "/v1/sessions/search", Access::Bearer, search_sessions, kRecordBodyLimit, kBudgeted},
    {"POST", "/v1/sessions/detail", Access::Bearer, session_detail, kRecordBodyLimit, kBudgeted},
    {"POST", "/v1/sessions/favorite", Access::Bearer, set_favorite, kRecordBodyLimit, kUnbounded},
    {"POST", "/v1/sessions/pinned", Access::Bearer, set_pinned, kRecordBodyLimit, kUnbounded},
    {"POST", "/v1/sessions/hide", Access::Bearer, hide_session, kRecordBodyLimit, kUnbounded},
    {"GET", "/v1/sessions/hidden", Access::Bearer, hidden_sessions, kRecordBodyLimit, kBudgeted},
    {"POST", "/v1/sessions/restore", Access::Bearer, restore_session, kRecordBodyLimit, kUnbounded},
    {"GET", "/v1/remotes", Access::Bearer, list_remotes, kRecordBodyLimit, kBudgeted},
    {"POST", "/v1/remotes/add", Access::Bearer, add_remote, kRecordBodyLimit, kUnbounded},
    {"POST", "/v1/remotes/remove", Access::Bearer, remove_remote, kRecordBodyLimit, kUnbounded},
    {"POST", "/v1/remotes/enabled", Access::Bearer, set_remote_enabled, kRecordBodyLimit, kUnbounded},
};

// The bearer check: the pairing lock is held only for the token lookup.
bool has_valid_token(GatewayService& service, const HttpRequest& request) {
  // A missing or malformed authorization header fails here without taking the pairing lock.
  const auto token = bearer_token(request.header("authorization"));
  if (!token) return false;
  // The lock is taken only after the header is parsed, so only authorize runs under it.
  auto pairing = service.pairing().lock();
  return authorize(*pairing, *token, Clock::now());
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

std::variant<HttpResponse, const Route*> admit(GatewayService& service, const HttpRequest& head,
                                               uint64_t content_length) {
  // This is set once any row has the path, so OPTIONS there gets 204; a wrong method on a known
  // path still falls through to 404.
  bool known_path = false;
  for (const Route& route : kRoutes) {
    if (route.path != head.path) continue;
    known_path = true;
    if (route.method != head.method) continue;
    // The token is checked before the length, so an unauthorized request with an oversized body
    // gets 401, not 413.
    if (route.access == Access::Bearer && !has_valid_token(service, head)) {
      return HttpResponse::error(401, "valid bearer token required");
    }
    // A length equal to the limit passes; only a longer one is refused.
    if (content_length > route.body_limit) return HttpResponse::error(413, "request body is too large");
    // This points into the static table, so it stays valid for the whole program.
    return &route;
  }
  if (known_path && head.method == "OPTIONS") return HttpResponse::empty(204);
  return HttpResponse::error(404, "not found");
}

std::optional<std::string_view> query_refusal(std::string_view query) {
  // The byte limit is checked first, so text that is both too long and too wordy gets the length
  // message. The messages spell the limits out as numbers.
  if (query.size() > kMaxSearchBytes) return "search query is longer than 1024 bytes";
  if (search_word_count(query) > kMaxSearchWords) return "search query has more than 32 words";
  return std::nullopt;
}

}  // namespace lirn::gateway
