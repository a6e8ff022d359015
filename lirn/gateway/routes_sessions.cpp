// GET /v1/sessions, POST /v1/sessions/page and POST /v1/sessions/search.
#include <algorithm>
#include <unordered_set>

#include "lirn/gateway/request_record.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/gateway/service.hpp"
#include "lirn/gateway/session_json.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/text.hpp"

namespace lirn::gateway {
namespace {

// Upper bound for any page: the GET listing and a search with an empty query use it as the limit,
// and a page request's limit is clamped to it.
constexpr int64_t kPageMax = 100;

// Root sessions only, archived left out, pinned first, newest activity first.
HttpResponse listing(GatewayService& service, int64_t limit, int64_t offset) {
  SessionFilter filter;
  filter.include_archived = false;
  filter.roots = true;
  filter.ascending = false;
  filter.ignore_pinned = false;
  filter.sort = SessionSort::Activity;
  filter.limit = limit;
  filter.offset = offset;
  std::pair<std::vector<SessionMeta>, int64_t> page;
  try {
    page = service.store().list_sessions(filter);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Lirn sessions are unavailable");
  }
  Json rows = Json::array();
  for (const auto& meta : page.first) rows.push_back(session_json(meta));
  // "total" is the count the store returns beside the page (five in the route tests' fixture), so
  // a client can page through the listing; the search paths do not send it.
  return HttpResponse::json(200, Json{{"sessions", std::move(rows)}, {"total", page.second}});
}

}  // namespace

HttpResponse sessions(GatewayService& service, const HttpRequest&) { return listing(service, kPageMax, 0); }

HttpResponse session_page(GatewayService& service, const HttpRequest& request) {
  const auto req = read_page_request(request.body);
  if (!req) return HttpResponse::error(400, "session page needs JSON query, limit and offset");
  // A limit of 0 becomes 1 and 500 becomes 100; a negative offset becomes 0.
  const int64_t limit = std::clamp<int64_t>(req->limit, 1, kPageMax);
  const int64_t offset = std::max<int64_t>(req->offset, 0);
  const std::string query(text::trim(req->query));
  // A query of only whitespace trims to empty and pages the plain listing with the clamped limit
  // and offset.
  if (query.empty()) return listing(service, limit, offset);
  if (const auto refusal = query_refusal(query)) return HttpResponse::error(400, *refusal);

  std::vector<SessionMeta> found;
  try {
    found = service.store().search_session_page(query, limit, offset);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Lirn search is unavailable");
  }
  Json rows = Json::array();
  for (const auto& meta : found) rows.push_back(session_json(meta));
  // A search page carries no "total", unlike the listing it falls back to.
  return HttpResponse::json(200, Json{{"sessions", std::move(rows)}});
}

HttpResponse search_sessions(GatewayService& service, const HttpRequest& request) {
  const auto req = read_search_request(request.body);
  if (!req) return HttpResponse::error(400, "search needs a JSON query");
  const std::string query(text::trim(req->query));
  // An empty query answers with the first 100 rows of the listing, so the reply has "total" and no
  // "degraded".
  if (query.empty()) return listing(service, kPageMax, 0);
  if (const auto refusal = query_refusal(query)) return HttpResponse::error(400, *refusal);

  SearchFilter filter;
  // The limit counts hits, not sessions: several hits of one session share the 100, so fewer than
  // 100 rows can come back.
  filter.limit = kPageMax;
  std::pair<std::vector<SearchHit>, bool> result;
  try {
    result = service.store().search_with(query, filter);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Lirn search is unavailable");
  }
  // Each session once, at the place of its best hit.
  std::unordered_set<std::string> taken;
  Json rows = Json::array();
  for (const auto& hit : result.first) {
    // insert reports true only on a key's first hit; hits for keys a, b, a give rows a, b, in the
    // store's order.
    if (taken.insert(hit.meta.key).second) rows.push_back(session_json(hit.meta));
  }
  return HttpResponse::json(200, Json{{"degraded", result.second}, {"sessions", std::move(rows)}});
}

}  // namespace lirn::gateway
