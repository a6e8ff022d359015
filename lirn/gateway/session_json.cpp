/*
 * Converts model records into the JSON objects the paired client receives: a session's metadata,
 * one transcript message, and the insights statistics. Helpers in the anonymous namespace handle
 * repeated pieces. Optionals become null instead of being dropped, images carry padded standard
 * base64, dated rows become two-element arrays, and usage tallies become named objects.
 */
#include "lirn/gateway/session_json.hpp"

#include "lirn/util/base64.hpp"

namespace lirn::gateway {
namespace {

// An empty optional becomes JSON null, so the key is always present. A present value goes through
// Json's own constructor for T.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json tool_call_json(const ToolCallView& call) {
  return Json{{"id", call.id},       {"name", call.name},     {"inputPreview", call.input_preview},
              {"input", opt(call.input)}, {"output", opt(call.output)}, {"isError", call.is_error}};
}

// The bytes are encoded with the standard alphabet and required padding, so one byte gives four
// characters ending in "==". textOffset is converted to uint64_t before it enters the Json.
Json image_json(const ImageAttachment& image) {
  return Json{{"mediaType", image.media_type},
              {"data", base64::encode(image.data, base64::Alphabet::Standard, base64::Padding::Required)},
              {"textOffset", static_cast<uint64_t>(image.text_offset)}};
}

// Each row becomes [date, count], e.g. (2025-03-06, 2) gives ["2025-03-06",2]. An empty vector
// gives [].
Json dated_counts(const std::vector<std::pair<civil::Date, int64_t>>& rows) {
  Json out = Json::array();
  for (const auto& [date, count] : rows) out.push_back(Json::array({civil::format_date(date), count}));
  return out;
}

// One object per tally, kept in input order.
Json tallies(const std::vector<UsageTally>& rows) {
  Json out = Json::array();
  for (const auto& t : rows) {
    out.push_back(Json{{"name", t.name}, {"sessions", t.sessions}, {"prompts", t.prompts}, {"tokens", t.tokens}});
  }
  return out;
}

}  // namespace

// The file path and archived flag are left out. The agent is sent as its stored id, not its
// display name.
Json session_json(const SessionMeta& meta) {
  return Json{{"key", meta.key},
              {"id", meta.native_id},
              {"agent", meta.agent.as_str()},
              {"host", meta.host},
              {"title", meta.title},
              {"projectPath", meta.project_path},
              {"projectName", meta.project_name},
              {"createdAt", meta.created_at},
              {"updatedAt", meta.updated_at},
              {"messageCount", meta.message_count},
              {"sizeBytes", meta.file_size},
              {"model", opt(meta.model)},
              {"tokensUsed", opt(meta.tokens_used)},
              {"favorite", meta.favorite},
              {"pinned", meta.pinned},
              {"gitBranch", opt(meta.git_branch)},
              {"source", opt(meta.source)}};
}

// Both arrays are built first and moved in. A message with no tool calls or images still carries
// both keys as [].
Json transcript_message_json(const TranscriptMessage& message) {
  Json calls = Json::array();
  for (const auto& call : message.tool_calls) calls.push_back(tool_call_json(call));
  Json images = Json::array();
  for (const auto& image : message.images) images.push_back(image_json(image));
  return Json{{"seq", message.seq},
              {"role", as_str(message.role)},
              {"kind", as_str(message.kind)},
              {"text", message.text},
              {"truncated", message.truncated},
              {"toolCalls", std::move(calls)},
              {"thinking", opt(message.thinking)},
              {"timestamp", opt(message.timestamp)},
              {"model", opt(message.model)},
              {"images", std::move(images)}};
}

// Each series' weekly array and the hourly, weekday and monthly arrays are copied unchanged, so
// their lengths come from InsightsData.
Json insights_json(const InsightsData& data) {
  Json trends = Json::array();
  for (const auto& series : data.trend_agents) {
    trends.push_back(Json{{"name", series.name}, {"weekly", series.weekly}});
  }
  return Json{{"asOf", civil::format_date(data.as_of)},
              {"sessions", data.sessions},
              {"prompts", data.prompts},
              {"tokens", data.tokens},
              {"projectCount", data.project_count},
              {"firstTs", data.first_time},
              {"currentStreak", data.current_streak},
              {"longestStreak", data.longest_streak},
              {"daily", dated_counts(data.daily)},
              {"hourly", data.hourly},
              {"weekday", data.weekday},
              {"monthly", data.monthly},
              {"agents", tallies(data.agents)},
              {"projects", tallies(data.projects)},
              {"models", tallies(data.models)},
              {"dailySessions", dated_counts(data.daily_sessions)},
              {"trendAgents", std::move(trends)}};
}

}  // namespace lirn::gateway
