/*
 * Prepares and commits one session source in two stages. prepare_item parses the item's own
 * source, or else tries its alternates in order, and settle then checks the key's tombstone and
 * fills the PreparedItem. Messages from that stage are held in `reports` rather than printed.
 * commit_item prints them first, maps the outcome to a Committed value, and calls the writer only
 * for a Write outcome, so prepared items still come out in item order.
 */
#include "lirn/scan/work_item.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "lirn/scan/report.hpp"
#include "lirn/scan/scan_writer.hpp"
#include "lirn/store/batch.hpp"
#include "lirn/store/store.hpp"

namespace lirn::scan_detail {

namespace {

// Each failure adds a report tagged with `what`. parse_error keeps only the first message, which
// is the item's own source's when that source failed.
std::optional<ParsedSession> try_parse(const AgentAdapter& adapter, const SessionFileRef& ref, std::string_view what,
                                       PreparedItem& out) {
  try {
    return adapter.parse_session(ref);
  } catch (const std::exception& e) {
    out.reports.push_back(fmt::format("[scanner] {} {}: {}", what, ref.path, e.what()));
    if (out.parse_error.empty()) out.parse_error = e.what();
    return std::nullopt;
  }
}

// Sets `out` to write `meta` unless its key is hidden (`on_hidden`) or cannot be checked.
void settle(Store& store, SessionMeta meta, ParsedSession& parsed, const SessionFileRef& ref, bool fallback,
            ItemOutcome on_hidden, PreparedItem& out) {
  // If the check fails, the outcome is Failed while `parsed` is already true, so commit_item
  // returns WriteFailed rather than ParseFailed.
  const auto hidden = key_hidden(store, meta.key, ref.path, out.reports);
  if (!hidden) {
    out.outcome = ItemOutcome::Failed;
  } else if (*hidden) {
    out.outcome = on_hidden;
  } else {
    out.outcome = ItemOutcome::Write;
    // The session is written with what could be read; what could not is named and counted.
    for (const auto& side : parsed.unreadable) out.reports.push_back(could_not_read(side));
    out.unreadable = std::move(parsed.unreadable);
    out.meta = std::move(meta);
    out.units = std::move(parsed.units);
    out.mtime = ref.mtime_ms;
    out.path = ref.path;
    out.fallback = fallback;
  }
}

}  // namespace

std::optional<bool> key_hidden(Store& store, const std::string& key, const std::string& path,
                               std::vector<std::string>& reports) {
  try {
    return store.check_key_tombstoned(key);
  } catch (const std::exception& e) {
    reports.push_back(fmt::format("[scanner] tombstone check failed {}: {}", path, e.what()));
    return std::nullopt;
  }
}

PreparedItem prepare_item(std::span<const AdapterPtr> adapters, Store& store, const WorkItem& item) {
  PreparedItem out;
  const AgentAdapter& adapter = *adapters[item.adapter_ix];
  if (auto parsed = try_parse(adapter, item.file, "parse failed", out)) {
    out.parsed = true;
    // The primary source merges the listing's quick meta only when the item carries it. An
    // alternate fetches its own quick meta below and merges it only when there is an entry for its
    // path.
    SessionMeta meta = item.quick ? adapter.merge_quick_meta(std::move(parsed->meta), *item.quick)
                                  : std::move(parsed->meta);
    settle(store, std::move(meta), *parsed, item.file, false, ItemOutcome::Hidden, out);
    return out;
  }
  for (const Alternate& alt : item.alternates) {
    ++out.alternates_tried;
    // An indexed alternate ends the search: alternates are newest first, so older ones are never
    // parsed.
    if (alt.indexed) {
      out.outcome = ItemOutcome::Kept;
      return out;
    }
    const AgentAdapter& alt_adapter = *adapters[alt.adapter_ix];
    auto parsed = try_parse(alt_adapter, alt.file, "fallback parse failed", out);
    if (!parsed) continue;
    out.parsed = true;
    SessionMeta meta = std::move(parsed->meta);
    if (const auto quick = alt_adapter.quick_meta({alt.file})) {
      if (const auto it = quick->find(alt.file.path); it != quick->end()) {
        meta = alt_adapter.merge_quick_meta(std::move(meta), it->second);
      }
    }
    // For an alternate, a hidden key gives Kept rather than Hidden.
    settle(store, std::move(meta), *parsed, alt.file, true, ItemOutcome::Kept, out);
    return out;
  }
  // Nothing parsed and no alternate was indexed, so `parsed` stays false and commit_item reports
  // ParseFailed.
  out.outcome = ItemOutcome::Failed;
  return out;
}

Committed commit_item(PreparedItem& prepared, ScanWriter& writer) {
  for (const auto& line : prepared.reports) print_report(line);
  switch (prepared.outcome) {
    case ItemOutcome::Hidden:
    case ItemOutcome::Kept:
      return Committed::Unchanged;
    case ItemOutcome::Failed:
      return prepared.parsed ? Committed::WriteFailed : Committed::ParseFailed;
    case ItemOutcome::Write:
      break;
  }
  try {
    // The writer returns false when it skipped the write, which becomes Superseded.
    return writer.write_session(prepared.meta, prepared.mtime, prepared.units) ? Committed::Written
                                                                                : Committed::Superseded;
  } catch (const BatchLost&) {
    throw;
  } catch (const std::exception& e) {
    print_report(fmt::format("[scanner] {} {}: {}", prepared.fallback ? "fallback write failed" : "write failed",
                             prepared.path, e.what()));
    return Committed::WriteFailed;
  }
}

}  // namespace lirn::scan_detail
