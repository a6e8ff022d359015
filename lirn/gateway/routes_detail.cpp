// The routes that work on one session: detail, marks, hide, hidden list and restore.
#include <fmt/format.h>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/gateway/log.hpp"
#include "lirn/gateway/request_record.hpp"
#include "lirn/gateway/routes.hpp"
#include "lirn/gateway/service.hpp"
#include "lirn/gateway/session_json.hpp"
#include "lirn/store/store.hpp"

namespace lirn::gateway {
namespace {

// The adapter that reads the session: among the adapters of the session's host, the one
// `adapter_for` picks, so that a source under a custom root is read by the adapter that
// owns that root. None when the host has no adapter of the session's agent.
const AgentAdapter* adapter_for_session(const std::vector<AdapterPtr>& adapters, const SessionMeta& meta) {
  // Adapters of one host sit together in the roster; take each such run in turn so
  // `adapter_for` sees only that host's adapters.
  size_t i = 0;
  while (i < adapters.size()) {
    size_t end = i;
    while (end < adapters.size() && adapters[end]->host() == adapters[i]->host()) ++end;
    if (adapters[i]->host() == meta.host) {
      const std::span<const AdapterPtr> run(adapters.data() + i, end - i);
      if (const AgentAdapter* found = adapter_for(run, meta.agent, meta.file_path)) return found;
    }
    i = end;
  }
  return nullptr;
}

HttpResponse set_session_flag(GatewayService& service, const HttpRequest& request, bool pin) {
  const auto req = read_flag_request(request.body);
  if (!req) return HttpResponse::error(400, "session update needs a JSON key and boolean value");
  Store& store = service.store();
  try {
    if (!store.get_session(req->key)) return HttpResponse::error(404, "session not found");
  } catch (const std::exception&) {
    return HttpResponse::error(404, "session not found");
  }
  try {
    store.set_user_data(req->key, pin ? std::nullopt : std::optional(req->value),
                        pin ? std::optional(req->value) : std::nullopt);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "session update failed");
  }
  std::optional<SessionMeta> updated;
  try {
    updated = store.get_session(req->key);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Lirn session is unavailable");
  }
  if (!updated) return HttpResponse::error(404, "session not found");
  return HttpResponse::json(200, Json{{"session", session_json(*updated)}});
}

}  // namespace

HttpResponse session_detail(GatewayService& service, const HttpRequest& request) {
  const auto req = read_key_request(request.body);
  if (!req) return HttpResponse::error(400, "session detail needs a JSON key");
  std::optional<SessionMeta> meta;
  try {
    meta = service.store().get_session(req->key);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "Lirn session is unavailable");
  }
  if (!meta) return HttpResponse::error(404, "session not found");

  // The transcript is parsed outside the roster lock, by an adapter of the roster taken.
  const auto roster = service.roster();
  const AgentAdapter* adapter = adapter_for_session(roster->mcp.adapters(), *meta);
  if (adapter == nullptr) return HttpResponse::error(409, "session source cannot be read");
  ParsedTranscript transcript;
  try {
    transcript = adapter->parse_transcript(SessionFileRef::from_meta(*meta));
  } catch (...) {
    return HttpResponse::error(409, "session source cannot be read");
  }
  Json messages = Json::array();
  for (const auto& message : transcript.messages) messages.push_back(transcript_message_json(message));
  return HttpResponse::json(200, Json{{"session", session_json(*meta)},
                                      {"messages", std::move(messages)},
                                      {"unknownLineCount", transcript.unknown_lines}});
}

HttpResponse set_favorite(GatewayService& service, const HttpRequest& request) {
  return set_session_flag(service, request, false);
}

HttpResponse set_pinned(GatewayService& service, const HttpRequest& request) {
  return set_session_flag(service, request, true);
}

HttpResponse hide_session(GatewayService& service, const HttpRequest& request) {
  const auto req = read_key_request(request.body);
  if (!req) return HttpResponse::error(400, "hide needs a JSON key");
  try {
    service.store().remove_session(req->key, /*tombstone=*/true);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "could not hide session");
  }
  return HttpResponse::json(200, Json{{"key", req->key}, {"hidden", true}});
}

HttpResponse hidden_sessions(GatewayService& service, const HttpRequest&) {
  std::vector<std::pair<std::string, int64_t>> hidden;
  try {
    hidden = service.store().list_hidden_session_keys();
  } catch (const std::exception&) {
    return HttpResponse::error(500, "hidden sessions are unavailable");
  }
  Json rows = Json::array();
  for (const auto& [key, at] : hidden) rows.push_back(Json{{"key", key}, {"hiddenAt", at}});
  return HttpResponse::json(200, Json{{"sessions", std::move(rows)}});
}

HttpResponse restore_session(GatewayService& service, const HttpRequest& request) {
  const auto req = read_key_request(request.body);
  if (!req) return HttpResponse::error(400, "restore needs a JSON key");
  try {
    service.store().restore_session(req->key);
  } catch (const std::exception&) {
    return HttpResponse::error(500, "could not restore session");
  }
  if (const auto failure = service.refresh_index().failure) {
    // The answer keeps to its fixed text, which never carries paths; the reason (the
    // failed writes and removals, or the scan's error) goes to the operator's log.
    log_line(fmt::format("index refresh after a restore failed: {}", *failure));
    return HttpResponse::error(500, "session restored but index refresh failed");
  }
  return HttpResponse::json(200, Json{{"key", req->key}, {"restored", true}});
}

}  // namespace lirn::gateway
