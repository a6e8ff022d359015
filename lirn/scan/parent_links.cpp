/*
 * Reconciles each agent's stored parent links with the links reported by its link-managing
 * adapters. sync_parent_links collects the reported links by adapter position and then runs
 * sync_agent once for each distinct agent. sync_agent keeps only links whose child is indexed
 * under the adapter that reported it, and flattens them with flatten. For each stored link that
 * would change, it first tries restore; if that fails, it keeps the old link when closes_cycle
 * allows. The agent's final set then replaces its stored links through the writer in a single
 * call.
 */
#include "lirn/scan/parent_links.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/scan/report.hpp"
#include "lirn/scan/scan_writer.hpp"
#include "lirn/scan/work_item.hpp"
#include "lirn/store/store.hpp"

namespace lirn {

namespace {

using Links = std::map<std::string, std::string>;  // child key -> parent key

// Where an indexed session's file lives, and the position in the adapter span of the adapter that
// serves it; restore reparses through that adapter.
struct Source {
  std::string path;
  size_t adapter_ix = 0;
};
using Sources = std::unordered_map<std::string, Source>;  // session key -> its source

// Each child pointed at the top of its chain; children on or above a cycle get no link.
Links flatten(const Links& desired) {
  Links accepted;
  for (const auto& [child, parent] : desired) {
    // Seeding visited with the child means a self link, or any walk that comes back round, ends
    // the loop with no link. Example: with b->a and c->b, c walks to b and then to a; a has no
    // entry, so c->a is accepted.
    std::unordered_set<std::string> visited{child};
    const std::string* current = &parent;
    while (!visited.contains(*current)) {
      const auto up = desired.find(*current);
      if (up == desired.end()) {
        accepted.emplace(child, *current);
        break;
      }
      visited.insert(*current);
      current = &up->second;
    }
  }
  return accepted;
}

// Whether linking `child` to `parent` would lead from `child` back to itself.
bool closes_cycle(const Links& links, const std::string& child, const std::string& parent) {
  // Walks up from the proposed parent; reaching child means the link would complete a loop.
  // Example: with links {a:b}, child b and parent a, a leads to b, so the result is true.
  std::unordered_set<std::string> visited;
  const std::string* current = &parent;
  while (*current != child) {
    if (!visited.insert(*current).second) return false;  // an older loop, not through child
    const auto up = links.find(*current);
    if (up == links.end()) return false;
    current = &up->second;
  }
  return true;
}

// Writes the child again from its own source; true when the store reports it written.
bool restore(std::span<const AdapterPtr> adapters, Store& store, ScanWriter& writer, const std::string& child,
             const Sources& sources) {
  // A child with no indexed source for this agent cannot be rewritten, so the caller falls back to
  // the old link.
  const auto src = sources.find(child);
  if (src == sources.end()) return false;
  const std::string& path = src->second.path;
  const AgentAdapter& adapter = *adapters[src->second.adapter_ix];
  const auto ref = adapter.file_ref(path);
  if (!ref) {
    scan_detail::print_report(fmt::format("[scanner] cannot restore detached session source: {}", path));
    return false;
  }
  ParsedSession parsed;
  try {
    parsed = adapter.parse_session(*ref);
  } catch (const std::exception& e) {
    scan_detail::print_report(fmt::format("[scanner] detached session reparse failed {}: {}", path, e.what()));
    return false;
  }
  SessionMeta meta = std::move(parsed.meta);
  // When the adapter offers quick metadata for this same path, it is merged over the parsed
  // metadata.
  if (const auto quick = adapter.quick_meta({*ref})) {
    if (const auto it = quick->find(path); it != quick->end()) {
      meta = adapter.merge_quick_meta(std::move(meta), it->second);
    }
  }
  // If the file now yields a different session key, writing it would not restore this child.
  if (meta.key != child) return false;
  std::vector<std::string> reports;
  const auto hidden = scan_detail::key_hidden(store, meta.key, path, reports);
  for (const auto& line : reports) scan_detail::print_report(line);
  // No answer from key_hidden, or a hidden key, means the child is not written back.
  if (!hidden || *hidden) return false;
  try {
    // Write failures are reported and turned into false, so the caller keeps the old link instead
    // of stopping.
    return writer.write_session(meta, ref->mtime_ms, parsed.units);
  } catch (const std::exception& e) {
    scan_detail::print_report(fmt::format("[scanner] detached session write failed {}: {}", path, e.what()));
    return false;
  }
}

bool sync_agent(std::span<const AdapterPtr> adapters, Store& store, ScanWriter& writer, AgentId agent,
                const std::vector<Links>& reported) {
  Sources sources;
  // Sessions whose path no adapter of this agent claims are left out, so they can neither be
  // linked as children nor kept as old parents.
  for (auto& [key, path] : store.session_sources_for_agent(agent)) {
    if (const auto ix = adapter_ix_for(adapters, agent, path)) sources[key] = {std::move(path), *ix};
  }

  Links desired;
  for (size_t ix = 0; ix < adapters.size(); ++ix) {
    if (adapters[ix]->agent() != agent) continue;
    // A link counts only when reported by the adapter that serves its child; any other adapter of
    // this agent reporting the same child is ignored.
    for (const auto& [child, parent] : reported[ix]) {
      const auto src = sources.find(child);
      if (src != sources.end() && src->second.adapter_ix == ix) desired[child] = parent;
    }
  }
  Links accepted = flatten(desired);

  // An unchanged stored link is left alone. Otherwise the child is written again from its source,
  // and only if that fails is the old link kept while the old parent is indexed, overriding any
  // new link.
  for (const auto& [child, old_parent] : store.parent_links_for_agent(agent)) {
    const auto now = accepted.find(child);
    if (now != accepted.end() && now->second == old_parent) continue;
    if (restore(adapters, store, writer, child, sources)) continue;
    // Kept links go into accepted at once, so later closes_cycle checks see them. Example: with
    // new a->b accepted, keeping old b->a would give a->b->a, so b stays unlinked.
    if (sources.contains(old_parent) && !closes_cycle(accepted, child, old_parent)) accepted[child] = old_parent;
  }

  const std::vector<std::pair<std::string, std::string>> links(accepted.begin(), accepted.end());
  // The whole set replaces the agent's stored links in one call, and its result says whether
  // anything changed; an exception from it propagates to the caller.
  return writer.replace_parent_links(agent, links);
}

}  // namespace

bool sync_parent_links(std::span<const AdapterPtr> adapters, Store& store, ScanWriter& writer) {
  // Links are kept per adapter position so sync_agent can match each one to the adapter that
  // serves its child.
  std::vector<Links> reported(adapters.size());
  std::vector<AgentId> managed;
  for (size_t ix = 0; ix < adapters.size(); ++ix) {
    if (!adapters[ix]->manages_parent_links()) continue;
    const AgentId agent = adapters[ix]->agent();
    // Each agent is synced once, in the order of its first link-managing adapter, even when
    // several adapters share it.
    if (std::find(managed.begin(), managed.end(), agent) == managed.end()) managed.push_back(agent);
    for (auto& [child, parent] : adapters[ix]->parent_links()) reported[ix][child] = std::move(parent);
  }
  bool changed = false;
  for (const AgentId agent : managed) {
    // An exception from sync_agent ends the loop, leaving later agents unsynced.
    if (sync_agent(adapters, store, writer, agent, reported)) changed = true;
  }
  return changed;
}

}  // namespace lirn
