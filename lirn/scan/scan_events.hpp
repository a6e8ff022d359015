#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lirn {

// What a scan observer is told about progress.
struct ScanProgress {
  std::optional<std::string> error;  // why the scan ended early; absent otherwise
  size_t done = 0;                   // work items handled so far
  size_t total = 0;                  // work items of this scan (0 until known)
  bool running = true;               // false in the final report only
};

// Observer of a scan; called on the scanning thread.
class ScanEvents {
 public:
  virtual ~ScanEvents() = default;
  virtual void on_progress(const ScanProgress& progress) = 0;
  // The index changed visibly (rows written or removed).
  virtual void on_sessions_changed() = 0;
  // Part of the observer contract; the scan itself never asks for a rescan.
  virtual void on_rescan_needed() = 0;
  // Asked between steps, and from inside the agents' store reads on any thread of the
  // scan; true ends the scan early with ScanStopped. Must be cheap and safe to ask from
  // several threads at once: a flag that a signal handler sets, for example.
  virtual bool stop_requested() const { return false; }
};

// The observer that ignores everything.
class NullEvents final : public ScanEvents {
 public:
  void on_progress(const ScanProgress&) override {}
  void on_sessions_changed() override {}
  void on_rescan_needed() override {}
};

}  // namespace lirn
