#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/model/records.hpp"
#include "lirn/tools/tool_error.hpp"
#include "lirn/tools/transcript_cache.hpp"
#include "lirn/util/json.hpp"

namespace lirn {
class Store;
}

// The four read-only tools. Each takes the tool arguments object (see args.hpp) and
// returns its answer text, or throws ToolError (and nothing else).
namespace lirn::tools {

// What a tool call is given; built per call by its caller, borrowed for the call.
struct ToolContext {
  Store& store;
  const std::vector<AdapterPtr>& adapters;
  TranscriptCache& cache;
  int64_t now_ms;  // the current UTC time when the call started
};

// Dispatches by exact tool name; an unknown name is InvalidParams "Unknown tool: …".
std::string call(const ToolContext& ctx, std::string_view name, const Json& args);

std::string lirn_search(const ToolContext& ctx, const Json& args);
std::string lirn_list_sessions(const ToolContext& ctx, const Json& args);
std::string lirn_get_session(const ToolContext& ctx, const Json& args);
std::string lirn_list_projects(const ToolContext& ctx, const Json& args);

// Shared text pieces of the answers.
// Two lines (each ending in "\n"): key, agent and title; project, time, counts, extras.
std::string session_line(const SessionMeta& meta);
// " (project …, agents …, since …, starred)" or "".
std::string scope_note(const std::vector<std::string>* projects, const std::vector<AgentId>& agents,
                       std::optional<int64_t> since, bool starred);
// A search hit's snippet for display: match markers as "**", on one line, at most 240
// characters; none of the message's text is dropped.
std::string hit_snippet(std::string_view snippet);
// One sentence on the index's freshness, without a line end; never throws.
std::string index_note(Store& store);

}  // namespace lirn::tools
