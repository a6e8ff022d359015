#include "lirn/scan/scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/scan/parent_links.hpp"
#include "lirn/scan/parse_ahead.hpp"
#include "lirn/scan/report.hpp"
#include "lirn/scan/scan_sources.hpp"
#include "lirn/scan/work_item.hpp"
#include "lirn/store/batch.hpp"
#include "lirn/store/store.hpp"

namespace lirn {

namespace {

using namespace scan_detail;
using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(800);

// Scans never overlap within a process. A std::mutex cannot be poisoned: a scan that
// stops unexpectedly releases it while unwinding.
std::mutex& scan_gate() {
  static std::mutex gate;
  return gate;
}

// Gives the observer its final report on every way out of a scan.
class ScanFinale {
 public:
  explicit ScanFinale(ScanEvents& events) : events_(events) { events_.on_progress(progress); }
  ScanFinale(const ScanFinale&) = delete;
  ScanFinale& operator=(const ScanFinale&) = delete;
  ~ScanFinale() {
    progress.running = false;
    if (!finished_) progress.error = "Scan stopped unexpectedly";
    try {
      events_.on_progress(progress);
    } catch (...) {
      // The scan's own outcome stands; an observer cannot change it from here.
    }
  }

  void finish(std::optional<std::string> error) {
    finished_ = true;
    progress.error = std::move(error);
  }
  void report() { events_.on_progress(progress); }

  ScanProgress progress;

 private:
  ScanEvents& events_;
  bool finished_ = false;
};

// Runs steps whose lirn::Error ends the scan with that error in the final report;
// anything else is reported as an unexpected stop.
template <class F>
auto or_end_scan(ScanFinale& finale, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const Error& e) {
    finale.finish(std::string(e.what()));
    throw;
  }
}

std::string_view agent_of_key(std::string_view key) { return key.substr(0, key.find(':')); }

// Decides which listed sources need a parse.
struct ChangeTest {
  const std::map<std::string, KnownFile>& known;
  ScanMode mode;
  bool backfill_pending;
  std::unordered_set<std::string> changed_hands;

  bool backfill_applies(const AgentAdapter& adapter) const {
    return backfill_pending && adapter.agent() == AgentId::Grok;
  }
  bool changed(const SessionFileRef& ref, const AgentAdapter& adapter) const {
    if (mode == ScanMode::Force || backfill_applies(adapter) || changed_hands.contains(ref.path)) return true;
    const auto it = known.find(ref.path);
    return it == known.end() || it->second.mtime != ref.mtime_ms || it->second.size != ref.size;
  }
  // The index holds `key` from exactly this source, unchanged.
  bool indexed_as(const SessionFileRef& ref, const AgentAdapter& adapter, const std::string& key) const {
    return !changed(ref, adapter) && known.at(ref.path).key == key;
  }
};

void stop_if_asked(const ScanEvents& events) {
  if (events.stop_requested()) throw ScanStopped();
}

// Removes one stored session; a failure is counted and left for the next scan.
void remove_or_count(ScanWriter& writer, const std::string& key, const std::string& path, ScanSummary& summary) {
  try {
    writer.remove_session(key);
  } catch (const BatchLost&) {
    throw;
  } catch (const std::exception& e) {
    ++summary.removal_failures;
    print_report(fmt::format("[scanner] remove failed {}: {}", path, e.what()));
  }
}

// Removes stored rows of chosen sources that an adapter of another agent wrote.
void remove_changed_hands(const SourceSet& sources, ChangeTest& test, ScanWriter& writer, ScanSummary& summary) {
  for (const auto& list : sources.chosen) {
    for (const auto& ref : list) {
      const auto it = test.known.find(ref.path);
      if (it == test.known.end() || agent_of_key(it->second.key) == ref.agent.as_str()) continue;
      // The source is parsed again either way.
      remove_or_count(writer, it->second.key, ref.path, summary);
      test.changed_hands.insert(ref.path);
    }
  }
}

// Whether a listing could not read a root, folder, store or row that owns `path`.
bool under_unreadable(const SourceSet& sources, std::string_view path) {
  return std::any_of(sources.unreadable.begin(), sources.unreadable.end(),
                     [&](const ListingReport::Unreadable& u) { return path_owns(u.path, path); });
}

// Every source that still stands for its stored row: chosen and held sources, the
// other copies of a session when the index holds that session from them, and what a
// listing could not read (a read failure is not a deletion).
std::unordered_set<std::string> seen_paths(const SourceSet& sources, const ChangeTest& test) {
  std::unordered_set<std::string> seen(sources.held.begin(), sources.held.end());
  if (!sources.unreadable.empty()) {
    for (const auto& [path, file] : test.known) {
      if (under_unreadable(sources, path)) seen.insert(path);
    }
  }
  for (const auto& list : sources.chosen) {
    for (const auto& ref : list) seen.insert(ref.path);
  }
  for (const auto& [key, group] : sources.groups) {
    for (size_t i = 1; i < group.size(); ++i) {
      const auto it = test.known.find(group[i].file.path);
      if (it != test.known.end() && it->second.key == key) seen.insert(group[i].file.path);
    }
  }
  return seen;
}

// Names each source left out because the index holds its session key from another:
// two sources that give one key (copies of a session, or sessions whose ids read
// alike) are never one lost in silence. Knows which source each key is indexed from,
// as the scan goes.
class SharedKeys {
 public:
  SharedKeys(const std::map<std::string, KnownFile>& known, const SourceSet& sources, ScanSummary& summary)
      : summary_(summary) {
    for (const auto& [path, file] : known) holders_.emplace(file.key, path);
    for (const auto& [key, group] : sources.groups) {
      for (const auto& candidate : group) listed_.insert(candidate.file.path);
    }
  }

  // The sources of a key whose indexed source is unchanged: the index holds them not.
  void unchanged(const SessionFileRef& ref, const std::string& key, const std::vector<Candidate>& group,
                 std::span<const AdapterPtr> adapters, const ChangeTest& test) {
    for (size_t g = 1; g < group.size(); ++g) {
      if (!test.indexed_as(group[g].file, *adapters[group[g].adapter_ix], key)) report(group[g].file.path, key, ref.path);
    }
  }

  // After an item is committed: the source it superseded or was superseded by, and the
  // alternates its parse did not reach.
  void committed(const WorkItem& item, const PreparedItem& prepared, Committed committed) {
    if (committed == Committed::Written) {
      auto [holder, fresh] = holders_.try_emplace(prepared.meta.key, prepared.path);
      if (!fresh && holder->second != prepared.path) {
        // A source still listed whose row the write replaced gave the key too.
        if (listed_.contains(holder->second) && !has_alternate(item, holder->second)) {
          report(holder->second, prepared.meta.key, prepared.path);
        }
        holder->second = prepared.path;
      }
    } else if (committed == Committed::Superseded) {
      // Held from a source the listing could not read, it is named with that source already.
      const auto holder = holders_.find(prepared.meta.key);
      if (holder == holders_.end()) {
        report(prepared.path, prepared.meta.key, "another source");
      } else if (listed_.contains(holder->second)) {
        report(prepared.path, prepared.meta.key, holder->second);
      }
    }
    std::string stands;
    if (committed == Committed::Written) {
      stands = prepared.path;
    } else if (prepared.outcome == ItemOutcome::Kept && prepared.alternates_tried > 0) {
      stands = item.alternates[prepared.alternates_tried - 1].file.path;
    } else {
      return;
    }
    for (size_t i = prepared.alternates_tried; i < item.alternates.size(); ++i) {
      report(item.alternates[i].file.path, item.key, stands);
    }
  }

 private:
  static bool has_alternate(const WorkItem& item, const std::string& path) {
    return std::any_of(item.alternates.begin(), item.alternates.end(),
                       [&](const Alternate& alt) { return alt.file.path == path; });
  }
  void report(const std::string& path, const std::string& key, const std::string& holder) {
    ++summary_.shared_keys;
    print_report(fmt::format("[scanner] not indexed {}: its session key {} is indexed from {}", path, key, holder));
  }

  ScanSummary& summary_;
  std::unordered_map<std::string, std::string> holders_;  // session key -> the source it is indexed from
  std::unordered_set<std::string> listed_;                // every source the listings admitted
};

// Reports the rows write_meta_only skipped because their source is indexed under
// another key (the full parse that follows settles them); gives how many were written.
size_t report_quick_skips(const std::vector<std::string>& skipped_keys,
                          const std::vector<std::pair<SessionMeta, int64_t>>& batch,
                          const std::vector<std::string>& paths) {
  const std::unordered_set<std::string> skipped(skipped_keys.begin(), skipped_keys.end());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (skipped.contains(batch[i].first.key)) {
      print_report(fmt::format("[scanner] quick metadata skipped {}: its source is indexed under another key", paths[i]));
    }
  }
  return batch.size() - std::min(batch.size(), skipped.size());
}

// Writes quick metadata in one batch; when the batch fails, row by row, reporting
// each row that fails on its own. True when anything was written.
bool write_quick_batch(ScanWriter& writer, const std::vector<std::pair<SessionMeta, int64_t>>& batch,
                       const std::vector<std::string>& paths, ScanSummary& summary) {
  try {
    return report_quick_skips(writer.write_meta_only(batch), batch, paths) > 0;
  } catch (const BatchLost&) {
    throw;
  } catch (const std::exception&) {
    // Retried below, so one bad row costs only itself.
  }
  bool wrote = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    try {
      wrote = report_quick_skips(writer.write_meta_only({batch[i]}), {batch[i]}, {paths[i]}) > 0 || wrote;
    } catch (const BatchLost&) {
      throw;
    } catch (const std::exception& e) {
      ++summary.write_failures;
      print_report(fmt::format("[scanner] quick metadata write failed {}: {}", paths[i], e.what()));
    }
  }
  return wrote;
}

// Writes the adapter's quick metadata for its changed sources and makes their work items.
void plan_adapter(std::span<const AdapterPtr> adapters, size_t ix, const SourceSet& sources, const ChangeTest& test,
                  Store& store, ScanWriter& writer, ScanEvents& events, std::vector<WorkItem>& items,
                  SharedKeys& shared, ScanSummary& summary) {
  const AgentAdapter& adapter = *adapters[ix];
  const auto& chosen = sources.chosen[ix];
  const auto quick = adapter.quick_meta(chosen);

  std::vector<std::pair<SessionMeta, int64_t>> batch;
  std::vector<std::string> batch_paths;
  std::unordered_set<std::string> held;
  for (const auto& ref : chosen) {
    if (!quick || !test.changed(ref, adapter)) continue;
    const auto entry = quick->find(ref.path);
    if (entry == quick->end()) continue;
    std::vector<std::string> reports;
    const auto hidden = key_hidden(store, entry->second.key, ref.path, reports);
    for (const auto& line : reports) print_report(line);
    if (!hidden) {
      ++summary.write_failures;  // neither written nor parsed this scan
      held.insert(ref.path);
    } else if (!*hidden) {
      batch.emplace_back(entry->second, 0);  // time 0: still changed until a full parse
      batch_paths.push_back(ref.path);
    }
  }
  if (!batch.empty() && write_quick_batch(writer, batch, batch_paths, summary)) events.on_sessions_changed();

  for (size_t i = 0; i < chosen.size(); ++i) {
    const SessionFileRef& ref = chosen[i];
    const std::string& key = sources.chosen_keys[ix][i];
    const auto& group = sources.groups.at(key);
    if (held.contains(ref.path)) continue;
    if (!test.changed(ref, adapter)) {
      shared.unchanged(ref, key, group, adapters, test);
      continue;
    }
    WorkItem item;
    item.file = ref;
    item.adapter_ix = ix;
    item.key = key;
    if (quick) {
      if (const auto entry = quick->find(ref.path); entry != quick->end()) item.quick = entry->second;
    }
    for (size_t g = 1; g < group.size(); ++g) {
      const auto& alt = group[g];
      item.alternates.push_back({alt.adapter_ix, alt.file, test.indexed_as(alt.file, *adapters[alt.adapter_ix], key)});
    }
    items.push_back(std::move(item));
  }
}

// The scan itself: everything run_scan does under the gate.
void scan_steps(std::span<const AdapterPtr> adapters, Store& store, ScanEvents& events, ScanMode mode,
                ScanWriter& writer, Parsing parsing, ScanFinale& finale, ScanSummary& summary) {
  // The stores' reads ask too, so that a stop ends a build even inside a long read.
  const AdapterScanScope scope(adapters, [&events] { return events.stop_requested(); });
  const bool backfill_pending = store.needs_grok_parent_backfill();
  const auto known = store.known_files();
  stop_if_asked(events);

  const SourceSet sources = collect_sources(adapters, store, events);
  summary.listed = sources.listed;
  summary.unreadable = sources.unreadable.size();
  for (size_t i = 0; i < sources.unreadable.size(); ++i) {
    const auto& problem = sources.unreadable[i];
    summary.unread.push_back({sources.unreadable_hosts[i], problem.path, problem.error});
  }
  summary.skipped_rows = sources.skipped_rows;
  ChangeTest test{known, mode, backfill_pending, {}};
  // A Grok source left alone this scan was not linked: the backfill stays pending.
  bool grok_failed = std::any_of(sources.held_adapters.begin(), sources.held_adapters.end(),
                                 [&](size_t ix) { return test.backfill_applies(*adapters[ix]); });
  summary.write_failures += sources.held.size();
  stop_if_asked(events);
  remove_changed_hands(sources, test, writer, summary);
  const auto seen = seen_paths(sources, test);

  SharedKeys shared(known, sources, summary);
  std::vector<WorkItem> items;
  for (size_t ix = 0; ix < adapters.size(); ++ix) {
    plan_adapter(adapters, ix, sources, test, store, writer, events, items, shared, summary);
  }

  bool removed_any = false;
  for (const auto& [path, file] : known) {
    if (seen.contains(path)) continue;
    removed_any = true;
    remove_or_count(writer, file.key, path, summary);  // a failure is tried again next scan
  }
  if (removed_any) events.on_sessions_changed();

  std::stable_sort(items.begin(), items.end(),
                   [](const WorkItem& a, const WorkItem& b) { return a.file.mtime_ms > b.file.mtime_ms; });
  auto& progress = finale.progress;
  progress.total = items.size();
  finale.report();
  auto clock = Clock::now();

  {
    std::optional<ParseAhead> ahead;
    if (parsing == Parsing::Ahead && !items.empty()) {
      ahead.emplace(adapters, store, items, AheadBounds{.threads = ahead_threads()});
    }
    for (const WorkItem& item : items) {
      stop_if_asked(events);
      PreparedItem prepared = ahead ? ahead->next() : prepare_item(adapters, store, item);
      // A parse the stop cut short is neither written nor reported as a failure.
      stop_if_asked(events);
      if (prepared.parsed) ++summary.parsed;
      summary.unreadable += prepared.unreadable.size();
      for (const UnreadablePath& side : prepared.unreadable) {
        summary.unread.push_back({adapters[item.adapter_ix]->host(), side.path, side.error});
      }
      const Committed committed = commit_item(prepared, writer);
      switch (committed) {
        case Committed::Written:
          ++summary.written;
          break;
        case Committed::Unchanged:
        case Committed::Superseded:
          break;
        case Committed::ParseFailed:
          ++summary.parse_failures;
          summary.unread.push_back({adapters[item.adapter_ix]->host(), item.file.path, prepared.parse_error});
          break;
        case Committed::WriteFailed:
          ++summary.write_failures;
          break;
      }
      shared.committed(item, prepared, committed);
      ++progress.done;
      const bool hidden = prepared.outcome == ItemOutcome::Hidden;
      if (ahead) ahead->recycle(std::move(prepared));
      if (hidden) continue;
      if (Clock::now() - clock > kProgressInterval || progress.done == progress.total) {
        clock = Clock::now();
        finale.report();
        events.on_sessions_changed();
      }
      // A session the guard did not write was not re-read from its source: the backfill is not done.
      const bool failed = committed == Committed::ParseFailed || committed == Committed::WriteFailed ||
                          committed == Committed::Superseded;
      if (failed && test.backfill_applies(*adapters[item.adapter_ix])) grok_failed = true;
    }
  }

  // The link sync reads back through the reader connection what the items wrote.
  writer.flush();
  if (sync_parent_links(adapters, store, writer)) events.on_sessions_changed();
  if (backfill_pending && !grok_failed) writer.finish_grok_parent_backfill();
  finale.finish(std::nullopt);
}

}  // namespace

AdapterScanScope::AdapterScanScope(std::span<const AdapterPtr> adapters, const StopCheck& stop) : adapters_(adapters) {
  for (const auto& adapter : adapters_) adapter->begin_scan(stop);
}

AdapterScanScope::~AdapterScanScope() {
  for (const auto& adapter : adapters_) adapter->end_scan();
}

ScanSummary run_scan(std::span<const AdapterPtr> adapters, const std::shared_ptr<Store>& store, ScanEvents& events,
                     ScanMode mode) {
  StoreScanWriter writer(store);
  return run_scan(adapters, store, events, mode, writer);
}

ScanSummary run_scan(std::span<const AdapterPtr> adapters, const std::shared_ptr<Store>& store, ScanEvents& events,
                     ScanMode mode, ScanWriter& writer, Parsing parsing) {
  std::lock_guard gate(scan_gate());
  ScanFinale finale(events);
  ScanSummary summary;
  return or_end_scan(finale, [&] {
    scan_steps(adapters, *store, events, mode, writer, parsing, finale, summary);
    return summary;
  });
}

}  // namespace lirn
