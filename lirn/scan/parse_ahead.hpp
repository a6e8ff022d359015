#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/scan/work_item.hpp"

namespace lirn::scan_detail {

// How far the helpers may run ahead: they wait while the items taken up and not yet
// handed back reach either bound (one item is always let through, however large).
struct AheadBounds {
  size_t items = 64;
  size_t text_bytes = size_t{1} << 20;  // of index-unit text
  size_t threads = 1;                   // helper threads
};

// The helper threads worth starting on this machine: the cores beyond the caller's,
// at most `most`, at least one.
size_t ahead_threads(size_t most = 3);

// Prepares work items on helper threads, ahead of the caller within `bounds`, and
// hands them back strictly in item order, as preparing them inline would. While it
// lives, the helpers are the only users of the adapters (several at once when
// `bounds.threads` > 1). The destructor stops the helpers and waits for them.
class ParseAhead {
 public:
  ParseAhead(std::span<const AdapterPtr> adapters, Store& store, std::span<const WorkItem> items,
             AheadBounds bounds = {});
  ~ParseAhead();
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // The next item's preparation; rethrows what preparing it threw. Call once per item.
  PreparedItem next();

  // Takes back an item the caller is done with, for a helper to free. Its memory came
  // from the helpers' allocator arenas; freed on the caller's thread, it made the caller
  // (the index writer, the scan's bottleneck) wait on their arena locks.
  void recycle(PreparedItem&& item);

 private:
  struct Slot {
    std::variant<PreparedItem, std::exception_ptr> value;
    size_t text_bytes = 0;
  };
  void run() noexcept;
  bool full() const;

  std::span<const AdapterPtr> adapters_;
  Store& store_;
  std::span<const WorkItem> items_;
  AheadBounds bounds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<size_t, Slot> ready_;  // prepared and not yet taken, by item position
  size_t ready_bytes_ = 0;
  std::vector<PreparedItem> spent_;  // handed back, for the next helper that takes up an item
  size_t next_claim_ = 0;  // the next item a helper takes up
  size_t next_take_ = 0;   // the next item the caller takes
  bool failed_ = false;    // an item threw: the caller stops there, helpers take up no more
  bool stop_ = false;
  std::vector<std::thread> helpers_;  // last: they start once everything above is in place
};

}  // namespace lirn::scan_detail
