#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/model/records.hpp"
#include "lirn/scan/scan_events.hpp"

namespace lirn {
class Store;
}

// Which sources a scan looks at: listed, not hidden, kept with the adapter whose data
// root owns them, and grouped by session key.
namespace lirn::scan_detail {

struct OwningRoot {
  std::string root;  // lossy UTF-8 text of the data root
  size_t adapter_ix = 0;
};

// Every data root of every adapter, in roster order and root order.
std::vector<OwningRoot> owning_roots(std::span<const AdapterPtr> adapters);

// The adapter position of the longest root that owns `path` (the later root on equal
// length); none when no root owns it.
std::optional<size_t> owner_of(const std::vector<OwningRoot>& roots, std::string_view path);

struct Candidate {
  size_t adapter_ix = 0;
  SessionFileRef file;
};

struct SourceSet {
  // Per adapter, in listing order: the sources chosen for their session (the first of
  // their group) and their session keys, side by side.
  std::vector<std::vector<SessionFileRef>> chosen;
  std::vector<std::vector<std::string>> chosen_keys;
  // Session key -> its sources, newest first (equal times: smaller path first).
  std::unordered_map<std::string, std::vector<Candidate>> groups;
  // Sources whose tombstone check failed: left alone this scan, neither parsed nor gone.
  std::vector<std::string> held;
  // Adapter positions of the held sources, in the same order.
  std::vector<size_t> held_adapters;
  // What the listings could not read, each path once: indexed sources they own stay.
  std::vector<ListingReport::Unreadable> unreadable;
  // The host of the adapter that reported each, in the same order.
  std::vector<std::string> unreadable_hosts;
  size_t skipped_rows = 0;
  size_t listed = 0;  // admitted sources
};

// Lists every adapter's sources. Prints a "[scanner] " line for each source whose
// tombstone check fails and for each root, folder, store or row a listing could not read.
// Throws ScanStopped after a listing when `events` asks to stop: what that listing could
// not read may be only what the stop cut short, and goes unreported.
SourceSet collect_sources(std::span<const AdapterPtr> adapters, Store& store, const ScanEvents& events);

}  // namespace lirn::scan_detail
