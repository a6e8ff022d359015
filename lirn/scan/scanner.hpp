#pragma once

#include <memory>
#include <span>

#include "lirn/adapters/adapter.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/scan/scan_writer.hpp"

namespace lirn {

class Store;

enum class ScanMode {
  Incremental,  // parse only new and changed sources
  Force,        // parse every listed source again
};

// Brings the index up to date with what `adapters` (a roster's list) find: new and
// changed sessions are parsed and written, vanished ones removed, parent links synced.
// Runs on the calling thread under one process-wide gate, so scans never overlap (a
// second caller waits). A session that fails to parse or write is reported on standard
// error as a "[scanner] " line and skipped; the lirn::Error that ends a scan is thrown.
void run_scan(std::span<const AdapterPtr> adapters, const std::shared_ptr<Store>& store, ScanEvents& events,
              ScanMode mode);

enum class Parsing {
  Inline,  // each session is parsed just before it is written
  Ahead,   // one helper thread parses the next few sessions while the caller writes
};

// Same, with every index write made through `writer`; reads still go to `store`.
// Parsing ahead changes no result and no report order.
void run_scan(std::span<const AdapterPtr> adapters, const std::shared_ptr<Store>& store, ScanEvents& events,
              ScanMode mode, ScanWriter& writer, Parsing parsing = Parsing::Inline);

}  // namespace lirn
