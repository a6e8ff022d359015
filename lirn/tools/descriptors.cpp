/*
 * Builds the tool list that tools/list returns: four JSON descriptors, each pairing an object
 * schema of its input parameters with the same read-only annotation set. Integer parameters take
 * their minimum, optional maximum and default from the bounds records, so the advertised ranges
 * move with those records. The string and array parameter schemas shared between tools come from
 * small builders that are reused. Each call to definitions builds the whole array anew.
 */
#include "lirn/tools/descriptors.hpp"

#include "lirn/model/agent.hpp"
#include "lirn/tools/bounds.hpp"

namespace lirn::tools {

namespace {

// Builds an integer schema from an IntParam. The minimum is always written; the maximum and
// default are written only when the record holds them, and the description only when it is
// non-null. For example, the limit of lirn_list_sessions passes nullptr, so its schema has no
// description key.
Json integer_param(const IntParam& p, const char* description) {
  Json schema = {{"type", "integer"}, {"minimum", p.min}};
  if (p.max) schema["maximum"] = *p.max;
  if (p.default_value) schema["default"] = *p.default_value;
  if (description) schema["description"] = description;
  return schema;
}

// Wraps a properties object into a tool descriptor. With an empty required list the "required" key
// is left out entirely rather than written as an empty array, as the schemas of lirn_list_sessions
// and lirn_list_projects show.
Json descriptor(const char* name, const char* title, const char* description, Json properties,
                std::initializer_list<const char*> required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    Json list = Json::array();
    for (const char* r : required) list.push_back(r);
    schema["required"] = std::move(list);
  }
  // Every descriptor gets the same annotations, so all four tools advertise themselves as
  // read-only, non-destructive, idempotent and closed-world.
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"inputSchema", std::move(schema)},
          {"annotations", read_only_annotations()}};
}

}  // namespace

// Shared by all descriptors; changing a hint here changes it for every tool at once.
Json read_only_annotations() {
  return {{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}};
}

// The schema itself is a free string. Whether the value is a path or a name is decided when the
// tool resolves it, not by the schema.
Json project_param() {
  return {{"type", "string"},
          {"description",
           "Scope to one project. Pass an absolute path — your current working directory is ideal: Lirn matches the "
           "enclosing indexed project, or every project below a parent directory — or a project name. Omit to cover "
           "all projects."}};
}

// The enum lists every id from AgentId::all(), in that order, so the accepted values and their
// order follow that roster exactly.
Json agents_param() {
  Json ids = Json::array();
  for (const AgentId a : AgentId::all()) ids.push_back(std::string(a.as_str()));
  return {{"type", "array"},
          {"items", {{"type", "string"}, {"enum", std::move(ids)}}},
          {"description", "Only sessions from these agents (ids as listed). Omit for all agents."}};
}

// A plain string with no pattern: the formats named in the description are not enforced by the
// schema, so a malformed value is rejected only when the tool reads it.
Json since_param() {
  return {{"type", "string"},
          {"description",
           "Only sessions updated at or after this time: relative (30m, 24h, 7d, 2w) or an ISO date/time "
           "(2026-09-01, 2026-09-01T09:30:00Z)."}};
}

// Clients see the tools in push_back order, and the golden test pins that order and every byte of
// the result.
Json definitions() {
  Json tools = Json::array();
  // Only query is required; project, agents, since and limit narrow the search only when given.
  tools.push_back(descriptor(
      "lirn_search", "Search session history",
      "Full-text search across every indexed coding-agent session on this machine (user prompts, assistant replies, "
      "tool names and inputs). Use it when the user asks whether something was discussed, tried or solved before, or "
      "wants the conversation about a topic, an error message, a file or a decision — git history does not hold "
      "that. Terms are ANDed; CJK text and code substrings like `useEffect(` work. Returns matching sessions with up "
      "to three snippets each, plus a `lirn://session/<key>#<seq>` reference per snippet that you can read with "
      "lirn_get_session.",
      {{"query",
        {{"type", "string"},
         {"description", "Search terms. Terms shorter than 3 characters fall back to a slower substring scan."}}},
       {"project", project_param()},
       {"agents", agents_param()},
       {"since", since_param()},
       {"limit", integer_param(bounds::kSearchLimit, "Maximum sessions to return.")}},
      {"query"}));
  // No parameter is required, so an empty arguments object lists the most recent sessions up to
  // the default limit.
  tools.push_back(descriptor(
      "lirn_list_sessions", "List recent sessions",
      "Most recently updated coding-agent sessions, optionally scoped to a project, to some agents, to a time window, "
      "or to starred sessions. Use it when the user asks what they or an agent worked on recently, wants to resume or "
      "continue earlier work, or refers to \"yesterday's session\", \"last time\", \"what Codex did here\" — pass the "
      "current working directory as `project`. It returns the session keys lirn_get_session needs. Subagent sessions "
      "are folded into their parents; archived sessions are excluded.",
      {{"project", project_param()},
       {"agents", agents_param()},
       {"since", since_param()},
       {"starred",
        {{"type", "boolean"}, {"default", false}, {"description", "Only sessions the user starred in Lirn."}}},
       {"limit", integer_param(bounds::kSessionsLimit, nullptr)}},
      {}));
  // The bounds record for from_seq carries a minimum but no default, so its schema shows only
  // "minimum". The tool falls back to the reference's seq, or to 0.
  tools.push_back(descriptor(
      "lirn_get_session", "Read a session transcript",
      "Read one session's transcript, parsed live from the agent's own files, as compact Markdown: user and assistant "
      "messages with `[seq N]` markers, tool calls folded to one line each, injected context omitted. Use it after "
      "lirn_search or lirn_list_sessions to see what actually happened — the reasoning, the decisions and the exact "
      "steps of an earlier session. Paginated: when the reply ends with a `from_seq` hint, call again with it to "
      "continue. Accepts a session key or a `lirn://session/<key>#<seq>` reference (the seq becomes the starting "
      "point).",
      {{"key",
        {{"type", "string"},
         {"description", "Session key such as `claude-code:1b2c…`, or a lirn://session/… reference."}}},
       {"from_seq", integer_param(bounds::kFromSeq, "Start at this message seq (inclusive). Default: the beginning.")},
       {"max_messages", integer_param(bounds::kMaxMessages, "Messages per page.")},
       {"max_chars", integer_param(bounds::kMaxChars, "Character budget per page.")},
       {"max_message_chars",
        integer_param(bounds::kMaxMessageChars, "Longer messages are truncated to this many characters.")},
       {"include_tools",
        {{"type", "boolean"}, {"default", false}, {"description", "Include tool-call inputs and outputs (verbose)."}}},
       {"include_thinking",
        {{"type", "boolean"},
         {"default", false},
         {"description", "Include the assistant's thinking/reasoning text where the agent recorded it."}}}},
      {"key"}));
  // Takes only since and limit, with no project or agent filter.
  tools.push_back(descriptor(
      "lirn_list_projects", "List indexed projects",
      "Projects (working directories) that have coding-agent session history, most recently active first, with "
      "session counts. Use it when the user asks broadly what they have been working on (\"which projects did I "
      "touch this month?\") or to find the right `project` value for the other tools.",
      {{"since", since_param()}, {"limit", integer_param(bounds::kProjectsLimit, nullptr)}}, {}));
  return tools;
}

}  // namespace lirn::tools
