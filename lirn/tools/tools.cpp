/*
 * Dispatches tool calls by name to their handlers and provides the shared pieces of rendering:
 * session_line, scope_note and index_note. call passes a ToolError through unchanged, wraps any
 * other exception as Internal, and treats an unknown name as InvalidParams. The two list handlers
 * read their arguments, query the store, and render a header line, one line per item and the index
 * freshness note.
 */
#include "lirn/tools/tools.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "lirn/store/store.hpp"
#include "lirn/tools/args.hpp"
#include "lirn/tools/render.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"

namespace lirn::tools {

namespace {

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

struct ToolEntry {
  std::string_view name;
  std::string (*handler)(const ToolContext&, const Json&);
};

// Searched in order and the first matching name wins.
constexpr ToolEntry kTools[] = {
    {"lirn_list_sessions", &lirn_list_sessions},
    {"lirn_list_projects", &lirn_list_projects},
    {"lirn_get_session", &lirn_get_session},
    {"lirn_search", &lirn_search},
};

}  // namespace

std::string call(const ToolContext& ctx, std::string_view name, const Json& args) {
  for (const auto& tool : kTools) {
    if (tool.name != name) continue;
    try {
      return tool.handler(ctx, args);
    } catch (const ToolError&) {
      throw;
    } catch (const std::exception& e) {
      throw ToolError::internal_from(e);
    }
  }
  // The name is cut to an excerpt and escaped before it is echoed back.
  throw ToolError::invalid_params(fmt::format("Unknown tool: {}", text::escape_line(text::excerpt(name))));
}

std::string session_line(const SessionMeta& m) {
  using text::escape_line;
  std::vector<std::string> extras;
  if (!m.host.empty()) extras.push_back("@" + escape_line(m.host));
  if (m.source && !m.source->empty()) extras.push_back("via " + escape_line(*m.source));
  if (m.favorite) extras.push_back("★ starred");
  if (m.archived) extras.push_back("archived");
  std::string extra_text;
  for (const auto& e : extras) extra_text += " · " + e;
  // Two lines per session: the key, agent and title (cut to 120 characters), then the project,
  // update time, message count, optional model and any extras, joined by " · ".
  return fmt::format("`{}` · {} · \"{}\"\n  {} · updated {} · {} message{}{}{}\n", escape_line(m.key),
                     m.agent.display_name(), escape_line(one_line(m.title, 120)),
                     m.project_path.empty() ? "(unknown project)" : escape_line(m.project_path),
                     fmt_time(m.updated_at), m.message_count, plural(m.message_count),
                     m.model && !m.model->empty() ? " · " + escape_line(*m.model) : "", extra_text);
}

std::string scope_note(const std::vector<std::string>* projects, const std::vector<AgentId>& agents,
                       std::optional<int64_t> since, bool starred) {
  std::vector<std::string> parts;
  // A single project is named by its path, several are counted, and a null or empty list adds
  // nothing.
  if (projects && projects->size() == 1) parts.push_back("project " + text::escape_line(projects->front()));
  if (projects && projects->size() > 1) parts.push_back(fmt::format("{} projects", projects->size()));
  if (!agents.empty()) {
    std::string ids;
    for (const AgentId a : agents) {
      if (!ids.empty()) ids += ", ";
      ids += a.as_str();
    }
    parts.push_back("agents " + ids);
  }
  if (since) parts.push_back("since " + fmt_time(since));
  if (starred) parts.push_back("starred");
  if (parts.empty()) return {};
  // For example " (project /a, since …)"; with no filters the result is empty, so callers can
  // append it directly.
  return fmt::format(" ({})", fmt::join(parts, ", "));
}

std::string index_note(Store& store) {
  // A failure while reading freshness becomes text, so the main answer is still returned.
  try {
    if (const auto latest = store.latest_activity()) {
      return fmt::format("Index covers activity up to {} (local time); Lirn keeps it fresh while it is running.",
                         fmt_time(latest));
    }
    // Sessions whose dates are all unknown still make an index: there is just no time to give.
    if (store.has_sessions()) {
      return "Index covers only sessions of unknown date; Lirn keeps it fresh while it is running.";
    }
    return "The index is empty — launch Lirn to build it.";
  } catch (const std::exception& e) {
    return "Index freshness unknown: " + text::escape_line(ToolError::internal_from(e).message());
  }
}

std::string lirn_list_sessions(const ToolContext& ctx, const Json& args) {
  const auto agents = agents_arg(args);
  const auto since = since_arg(args, ctx.now_ms);
  const bool starred = bool_arg(args, "starred");
  const int64_t limit = int_arg(args, bounds::kSessionsLimit);
  const ProjectScope scope = project_arg(ctx.store, args);
  // A NoMatch scope returns its ready-made message as normal output.
  if (scope.kind == ProjectScope::Kind::NoMatch) return scope.text;

  SessionFilter filter;
  filter.since = since;
  filter.agents = agents;
  filter.projects = scope.paths;
  filter.limit = limit;
  filter.favorites_only = starred;
  filter.include_archived = false;
  filter.roots = true;
  filter.ascending = false;
  filter.ignore_pinned = true;
  filter.sort = SessionSort::Activity;
  std::pair<std::vector<SessionMeta>, int64_t> page;
  try {
    page = ctx.store.list_sessions(filter);
  } catch (const std::exception& e) {
    throw ToolError::internal_from(e);
  }
  const auto& [sessions, total] = page;
  const auto* projects = scope.kind == ProjectScope::Kind::Paths ? &scope.paths : nullptr;
  const std::string note = scope_note(projects, agents, since, starred);
  if (sessions.empty()) return fmt::format("No sessions{}.\n\n", note) + index_note(ctx.store);
  // The header shows the store's total alongside the number of sessions shown, since the total can
  // be larger than the page.
  std::string out = fmt::format("{} session{}{} — showing the {} most recently updated.\n\n", total, plural(total),
                                note, sessions.size());
  for (const auto& m : sessions) out += "- " + session_line(m);
  out += "\nRead one with lirn_get_session using its key.\n";
  return out + index_note(ctx.store);
}

std::string lirn_list_projects(const ToolContext& ctx, const Json& args) {
  const auto since = since_arg(args, ctx.now_ms);
  const int64_t limit = int_arg(args, bounds::kProjectsLimit);
  std::vector<ProjectInfo> projects;
  try {
    projects = ctx.store.list_projects(false);
  } catch (const std::exception& e) {
    throw ToolError::internal_from(e);
  }
  // The time window is applied after the store returns every project, and the limit only while
  // printing, so the count n covers all projects in the window.
  if (since) std::erase_if(projects, [&](const ProjectInfo& p) { return p.activity < *since; });
  const std::string window = since ? " active since " + fmt_time(since) : "";
  if (projects.empty()) return fmt::format("No projects{}.\n\n", window) + index_note(ctx.store);
  const auto n = static_cast<int64_t>(projects.size());
  // ", showing N" appears only when the limit cuts the list.
  const std::string showing = limit < n ? fmt::format(", showing {}", limit) : "";
  std::string out =
      fmt::format("{} project{}{} — most recently active first{}.\n\n", n, plural(n), window, showing);
  for (int64_t i = 0; i < std::min(limit, n); ++i) {
    const auto& p = projects[static_cast<size_t>(i)];
    out += fmt::format("- {} — {} · {} session{} · last active {}\n",
                       p.project_path.empty() ? "(unknown project)" : text::escape_line(p.project_path),
                       p.project_name.empty() ? "?" : text::escape_line(p.project_name), p.sessions,
                       plural(p.sessions), fmt_time(p.activity));
  }
  out += "\nUse a path as `project` in lirn_list_sessions or lirn_search.\n";
  return out + index_note(ctx.store);
}

}  // namespace lirn::tools
