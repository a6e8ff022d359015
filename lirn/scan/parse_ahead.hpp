#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <variant>

#include "lirn/adapters/adapter.hpp"
#include "lirn/scan/work_item.hpp"

namespace lirn::scan_detail {

// How far the helper may run ahead: it waits while the prepared items not yet taken
// reach either bound (one item is always let through, however large).
struct AheadBounds {
  size_t items = 64;
  size_t text_bytes = size_t{1} << 20;  // of index-unit text
};

// Prepares work items on one helper thread, ahead of the caller within `bounds`, and
// hands them back strictly in item order. While it lives, the helper is the only user
// of the adapters. The destructor stops the helper and waits for it.
class ParseAhead {
 public:
  ParseAhead(std::span<const AdapterPtr> adapters, Store& store, std::span<const WorkItem> items,
             AheadBounds bounds = {});
  ~ParseAhead();
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // The next item's preparation; rethrows what preparing it threw. Call once per item.
  PreparedItem next();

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
  std::deque<Slot> ready_;
  size_t ready_bytes_ = 0;
  bool stop_ = false;
  std::thread helper_;  // last: starts once everything above is in place
};

}  // namespace lirn::scan_detail
