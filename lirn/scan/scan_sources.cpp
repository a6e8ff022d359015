/*
 * Gathers the sources a scan will look at. Adapters are listed in roster order, and each listed
 * source passes through admit, which drops tombstoned sources and those under another adapter's
 * root and holds any whose tombstone check throws. Kept sources are grouped by session key and
 * each group is sorted newest first. Only the front of each group is chosen, under its own
 * adapter, in listing order. An unreadable path is reported once, however many listings name it.
 */
#include "lirn/scan/scan_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/scan/report.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::scan_detail {

namespace {

enum class Admission { Keep, Drop, Hold };

// Ownership is checked first, so a source under another adapter's root is dropped without touching
// the store. A path that no root owns stays with the adapter that listed it.
Admission admit(Store& store, const std::vector<OwningRoot>& roots, size_t adapter_ix, const SessionFileRef& ref,
                const std::string& key) {
  if (const auto owner = owner_of(roots, ref.path); owner && *owner != adapter_ix) return Admission::Drop;
  try {
    if (store.check_tombstoned(ref.path) || store.check_key_tombstoned(key)) return Admission::Drop;
  } catch (const std::exception& e) {
    print_report(fmt::format("[scanner] tombstone check failed {}: {}", ref.path, e.what()));
    // Held sources never enter the groups, so this scan neither parses them nor counts them as
    // gone.
    return Admission::Hold;
  }
  return Admission::Keep;
}

// Equal mtimes fall back to the smaller path, so the order never depends on listing order. For
// example, copies of one key at mtimes 8500 and 100 put the 8500 copy first.
bool newer_first(const Candidate& a, const Candidate& b) {
  if (a.file.mtime_ms != b.file.mtime_ms) return a.file.mtime_ms > b.file.mtime_ms;
  return a.file.path < b.file.path;
}

}  // namespace

std::vector<OwningRoot> owning_roots(std::span<const AdapterPtr> adapters) {
  std::vector<OwningRoot> roots;
  for (size_t ix = 0; ix < adapters.size(); ++ix) {
    for (const auto& root : adapters[ix]->data_roots()) roots.push_back({root, ix});  // bytes, as listed paths keep them
  }
  return roots;
}

std::optional<size_t> owner_of(const std::vector<OwningRoot>& roots, std::string_view path) {
  std::optional<size_t> owner;
  size_t longest = 0;
  for (const auto& root : roots) {
    // The >= lets a later root of equal length replace an earlier owner, while a shorter root can
    // never displace a longer one already found.
    if (root.root.size() >= longest && path_owns(root.root, path)) {
      longest = root.root.size();
      owner = root.adapter_ix;
    }
  }
  return owner;
}

SourceSet collect_sources(std::span<const AdapterPtr> adapters, Store& store, const ScanEvents& events) {
  SourceSet set;
  set.chosen.resize(adapters.size());
  set.chosen_keys.resize(adapters.size());
  const auto roots = owning_roots(adapters);

  // Per adapter, in listing order: (session key, path) of every admitted source.
  std::vector<std::vector<std::pair<std::string, std::string>>> admitted(adapters.size());
  std::unordered_set<std::string> unreadable_paths;
  for (size_t ix = 0; ix < adapters.size(); ++ix) {
    const std::string host = adapters[ix]->host();
    ListingReport report;
    auto listed = adapters[ix]->list_session_files(report);
    // The stop is checked before this listing's problems are used, so a listing cut short by a
    // stop reports nothing.
    if (events.stop_requested()) throw ScanStopped();
    for (const auto& problem : report.unreadable()) {
      // A path already reported by an earlier adapter is skipped, which keeps unreadable and
      // unreadable_hosts at one entry per path, side by side.
      if (!unreadable_paths.insert(problem.path).second) continue;
      print_report(could_not_read(problem));
      set.unreadable.push_back(problem);
      set.unreadable_hosts.push_back(host);
    }
    set.skipped_rows += report.skipped_rows();
    for (auto& ref : listed) {
      std::string key = session_key(ref.agent, host, ref.native_id);
      switch (admit(store, roots, ix, ref, key)) {
        case Admission::Drop:
          continue;
        case Admission::Hold:
          set.held.push_back(ref.path);
          set.held_adapters.push_back(ix);
          continue;
        case Admission::Keep:
          break;
      }
      ++set.listed;
      admitted[ix].emplace_back(key, ref.path);
      set.groups[std::move(key)].push_back({ix, std::move(ref)});
    }
  }
  for (auto& [key, group] : set.groups) {
    if (group.size() > 1) std::stable_sort(group.begin(), group.end(), newer_first);
  }

  std::unordered_set<std::string> chosen_paths;
  for (size_t ix = 0; ix < adapters.size(); ++ix) {
    for (auto& [key, path] : admitted[ix]) {
      const Candidate& first = set.groups.at(key).front();
      // Only the adapter and path at the front of the group are chosen, and each path only once. A
      // path admitted twice therefore yields one chosen entry. The key is read here, before it is
      // moved below.
      if (first.adapter_ix != ix || first.file.path != path || !chosen_paths.insert(path).second) continue;
      set.chosen[ix].push_back(first.file);
      set.chosen_keys[ix].push_back(std::move(key));
    }
  }
  return set;
}

}  // namespace lirn::scan_detail
