// POST /v1/pair, GET /v1/health, POST /mcp and GET /v1/insights.
#include <chrono>

#include "lirn/gateway/request_record.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/gateway/service.hpp"
#include "lirn/gateway/session_json.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/utf8.hpp"
#include "lirn/version.hpp"

namespace lirn::gateway {

// A body that is not a pair record gets 400 before the pairing lock is taken; the lock is then
// held through pair_with_code.
HttpResponse pair(GatewayService& service, const HttpRequest& request) {
  const auto req = read_pair_request(request.body);
  if (!req) return HttpResponse::error(400, "pair request needs a JSON code");
  auto pairing = service.pairing().lock();
  return pair_with_code(*pairing, req->code, Clock::now(), random_secret);
}

HttpResponse health(GatewayService& service, const HttpRequest&) {
  std::optional<int64_t> latest;
  try {
    // Any exception from the store becomes 500; when no activity is recorded, latestActivity is
    // sent as JSON null.
    latest = service.store().latest_activity();
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Lirn index is unavailable");
  }
  return HttpResponse::json(200, Json{{"latestActivity", latest ? Json(*latest) : Json(nullptr)},
                                      {"service", "lirn-gateway"},
                                      {"version", kVersion}});
}

HttpResponse mcp(GatewayService& service, const HttpRequest& request) {
  if (!utf8::is_valid(request.body)) return HttpResponse::error(400, "MCP body must be UTF-8 JSON");
  // The roster is taken under its lock and used outside it: MCP requests run side by
  // side, and a rebuild or a refresh never waits for them.
  const auto roster = service.roster();
  auto reply = roster->mcp.handle_line(request.body);
  // A request for which the handler returns no reply is answered 204 with no body.
  if (!reply) return HttpResponse::empty(204);
  HttpResponse response;
  response.status = 200;
  response.content_type = "application/json";
  response.body = std::move(*reply);
  return response;
}

HttpResponse insights(GatewayService& service, const HttpRequest&) {
  // Today is the local calendar date, computed outside the try; any exception from the store's
  // insights becomes 500.
  const civil::Date today = civil::local_time_of_ms(civil::now_ms()).date;
  try {
    return HttpResponse::json(200, insights_json(service.store().insights(today)));
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Lirn insights are unavailable");
  }
}

}  // namespace lirn::gateway
