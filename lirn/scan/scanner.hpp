#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/scan/scan_writer.hpp"
#include "lirn/util/error.hpp"

namespace lirn {

class Store;

// What one scan did. Failures here did not end the scan; each was also reported as a
// "[scanner] " line.
// A source a scan could not read or parse: the host of the adapter that met it ("" on
// this machine), its path and why.
struct UnreadSource {
  std::string host;
  std::string path;
  std::string error;
};

struct ScanSummary {
  size_t listed = 0;            // sources listed and admitted
  size_t parsed = 0;            // sources parsed
  size_t written = 0;           // sessions written whole (quick-metadata rows are previews and not counted)
  size_t parse_failures = 0;    // sessions none of whose sources could be parsed
  size_t write_failures = 0;    // writes that failed, and sessions left unwritten because the index could not be checked
  size_t removal_failures = 0;  // vanished sessions that could not be removed
  size_t unreadable = 0;        // roots, folders, files, stores, rows that could not be read: their sessions were kept
  size_t skipped_rows = 0;      // store rows that could not be read and name no session
  size_t shared_keys = 0;       // sources not indexed because another source of their session key is
  // Each of the unreadable sources, then each source of the parse failures, as reported.
  std::vector<UnreadSource> unread = {};

  // Whether the index is not what the sources say because a write or removal failed.
  bool index_behind() const { return write_failures > 0 || removal_failures > 0; }
};

// Thrown when the observer asked the scan to stop.
class ScanStopped : public Error {
 public:
  ScanStopped() : Error("the scan was stopped") {}
};

enum class ScanMode {
  Incremental,  // parse only new and changed sources
  Force,        // parse every listed source again
};

// Tells every adapter that a scan begins, and that it ended on every way out of it. A
// scan run within the scope goes on with its scan, so that the stores are opened,
// copied and listed once for both.
class AdapterScanScope {
 public:
  AdapterScanScope(std::span<const AdapterPtr> adapters, const StopCheck& stop);
  AdapterScanScope(const AdapterScanScope&) = delete;
  AdapterScanScope& operator=(const AdapterScanScope&) = delete;
  ~AdapterScanScope();

 private:
  std::span<const AdapterPtr> adapters_;
};

// Brings the index up to date with what `adapters` (a roster's list) find: new and
// changed sessions are parsed and written, vanished ones removed, parent links synced.
// Runs on the calling thread under one process-wide gate, so scans never overlap (a
// second caller waits). A session that fails to parse or write is reported on standard
// error as a "[scanner] " line, counted and skipped; the lirn::Error that ends a scan is
// thrown (BatchLost when the writer's batch was lost, ScanStopped when asked to stop).
ScanSummary run_scan(std::span<const AdapterPtr> adapters, const std::shared_ptr<Store>& store, ScanEvents& events,
              ScanMode mode);

enum class Parsing {
  Inline,  // each session is parsed just before it is written
  Ahead,   // helper threads (one per spare core, a few at most) parse the next sessions while the caller writes
};

// Same, with every index write made through `writer`; reads still go to `store`.
// Parsing ahead changes no result and no report order.
ScanSummary run_scan(std::span<const AdapterPtr> adapters, const std::shared_ptr<Store>& store, ScanEvents& events,
              ScanMode mode, ScanWriter& writer, Parsing parsing = Parsing::Inline);

}  // namespace lirn
