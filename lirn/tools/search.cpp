/*
 * Implements the lirn_search tool. It validates the arguments, asks the store for more hits than
 * the session limit, groups hits by session key in the order the store returns them while keeping
 * up to three per session, and renders each shown session with its snippets and refs. hit_snippet
 * turns the store's highlight marker characters into "**". With no groups, it returns advice
 * instead of results; either way it ends with the index freshness note.
 */
#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

#include "lirn/store/store.hpp"
#include "lirn/tools/args.hpp"
#include "lirn/tools/render.hpp"
#include "lirn/tools/tools.hpp"
#include "lirn/util/text.hpp"

namespace lirn::tools {

namespace {

// The cap on snippets shown under each session.
constexpr size_t kHitsPerSession = 3;
constexpr size_t kSnippetChars = 240;

// Holds pointers into the hit vector returned by the store, so a Group is valid only while that
// result is alive.
struct Group {
  SessionMeta meta;
  std::vector<const SearchHit*> hits;
};

// Every non-overlapping occurrence of `from`, scanning left to right, replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // The search resumes after each match, so overlapping occurrences are not replaced: in "aaa",
  // "aa" is replaced once.
  for (size_t pos = s.find(from); pos != std::string_view::npos; pos = s.find(from, start)) {
    out.append(s, start, pos - start);
    out += to;
    start = pos + from.size();
  }
  out.append(s, start);
  return out;
}

std::string read_query(const Json& args) {
  const Json* v = nullptr;
  if (args.is_object()) {
    const auto it = args.find("query");
    // A null query counts as missing.
    if (it != args.end() && !it->is_null()) v = &*it;
  }
  if (!v) throw ToolError::invalid_params("`query` is required");
  if (!v->is_string()) throw ToolError::invalid_params("`query` must be a string");
  // The query is trimmed first, so whitespace alone also fails as missing.
  const std::string_view q = text::trim(v->get_ref<const std::string&>());
  if (q.empty()) throw ToolError::invalid_params("`query` is required");
  // The store refuses more words too, but as its own failure; these are the caller's.
  if (q.size() > kMaxSearchBytes) throw ToolError::invalid_params("`query` is longer than 1024 bytes");
  if (search_word_count(q) > kMaxSearchWords) throw ToolError::invalid_params("`query` has more than 32 words");
  return std::string(q);
}

}  // namespace

std::string hit_snippet(std::string_view snippet) {
  // Touching matches are one span in the snippet already: any other "**" is the message's own.
  return text::escape_line(
      one_line(replace_all(replace_all(snippet, "\xEE\x80\x80", "**"), "\xEE\x80\x81", "**"), kSnippetChars));
}

std::string lirn_search(const ToolContext& ctx, const Json& args) {
  const std::string query = read_query(args);
  const auto agents = agents_arg(args);
  const auto since = since_arg(args, ctx.now_ms);
  const int64_t limit = int_arg(args, bounds::kSearchLimit);
  const ProjectScope scope = project_arg(ctx.store, args);
  // NoMatch carries a finished message, which is returned as normal tool output and not as an
  // error.
  if (scope.kind == ProjectScope::Kind::NoMatch) return scope.text;

  // Several hits can belong to one session, so the store is asked for eight times the limit,
  // bounded to 60..400: a limit of 10 asks for 80, 2 asks for 60 and 100 asks for 400.
  const int64_t store_limit = std::clamp<int64_t>(limit * 8, 60, 400);
  SearchFilter filter;
  filter.since = since;
  filter.agents = agents;
  filter.projects = scope.paths;
  filter.limit = store_limit;
  std::pair<std::vector<SearchHit>, bool> found;
  try {
    found = ctx.store.search_with(query, filter);
  } catch (const std::exception& e) {
    throw ToolError::internal_from(e);
  }
  const auto& [hits, substring] = found;

  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> by_key;
  for (const auto& hit : hits) {
    // try_emplace keeps the index of a session's first hit, so groups follow the order of each
    // session's first hit from the store.
    const auto [it, inserted] = by_key.try_emplace(hit.meta.key, groups.size());
    if (inserted) groups.push_back({hit.meta, {}});
    auto& group = groups[it->second];
    if (group.hits.size() < kHitsPerSession) group.hits.push_back(&hit);
  }

  // Project paths are named in the note only when the scope resolved to paths.
  const auto* projects = scope.kind == ProjectScope::Kind::Paths ? &scope.paths : nullptr;
  const std::string note = scope_note(projects, agents, since, false);
  if (groups.empty()) {
    std::string out = fmt::format("No matches for `{}`{}.\n", text::escape_line(query), note);
    if (substring) {
      out += "Note: terms shorter than 3 characters use a substring scan; try a longer or more specific term.\n";
    }
    out += "Try fewer or different terms, drop the project/agent/since filters, or list sessions with "
           "lirn_list_sessions.\n\n";
    return out + index_note(ctx.store);
  }

  const auto n = static_cast<int64_t>(groups.size());
  const int64_t shown = std::min(limit, n);
  // When the store returned as many hits as it was asked for, it may have cut off further results.
  const std::string more = static_cast<int64_t>(hits.size()) >= store_limit ? " (more may exist)" : "";
  std::string out = fmt::format("{} session{} match `{}`{}{} — showing {}, best matches first.\n", n,
                                n == 1 ? "" : "s", text::escape_line(query), note, more, shown);
  if (substring) out += "Note: terms shorter than 3 characters use a slower substring scan.\n";
  out += '\n';
  for (int64_t i = 0; i < shown; ++i) {
    const auto& group = groups[static_cast<size_t>(i)];
    out += fmt::format("{}. {}", i + 1, session_line(group.meta));
    for (const SearchHit* hit : group.hits) {
      // Timestamps that are absent, zero or negative are left out.
      const std::string when = hit->ts && *hit->ts > 0 ? ", " + fmt_time(hit->ts) : "";
      // The ref joins the session key and the message seq, so lirn_get_session can open the
      // session at that message.
      out += fmt::format("  - seq {} ({}{}): {}\n    ref: lirn://session/{}#{}\n", hit->seq,
                         text::escape_line(hit->role), when, hit_snippet(hit->snippet),
                         text::escape_line(group.meta.key), hit->seq);
    }
    out += '\n';
  }
  out += "Read a session with lirn_get_session (pass the key, or a ref to start at that message).\n";
  return out + index_note(ctx.store);
}

}  // namespace lirn::tools
