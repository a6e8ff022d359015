/*
 * Runs work-item preparation on helper threads that claim items in order under one mutex. Each
 * helper stores its result or exception in ready_ by position and waits on changed_ while full()
 * reports the bounds reached. next() takes results strictly by position and wakes the helpers as
 * room frees up.
 */
#include "lirn/scan/parse_ahead.hpp"

#include <algorithm>
#include <utility>

namespace lirn::scan_detail {

namespace {

size_t text_bytes(const PreparedItem& item) {
  size_t bytes = 0;
  for (const auto& unit : item.units) bytes += unit.text.size();
  return bytes;
}

}  // namespace

size_t ahead_threads(size_t most) {
  const size_t cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0; that and a single core both give one helper. Example: 8
  // cores with most 3 give min(7, 3) = 3.
  return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, std::max<size_t>(most, 1));
}

ParseAhead::ParseAhead(std::span<const AdapterPtr> adapters, Store& store, std::span<const WorkItem> items,
                       AheadBounds bounds)
    : adapters_(adapters), store_(store), items_(items), bounds_(bounds) {
  // Never more helpers than items, and at least one even when there are no items.
  const size_t threads = std::clamp<size_t>(bounds_.threads, 1, std::max<size_t>(items_.size(), 1));
  try {
    for (size_t i = 0; i < threads; ++i) helpers_.emplace_back([this] { run(); });
  } catch (...) {
    // A thread that could not start is one helper fewer; none at all is an error.
    if (helpers_.empty()) throw;
  }
}

ParseAhead::~ParseAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

bool ParseAhead::full() const {
  // taken_up counts items claimed but not yet taken, including those still being prepared.
  // ready_bytes_ counts only finished items, so each helper may hold one item beyond the byte
  // bound.
  const size_t taken_up = next_claim_ - next_take_;
  return taken_up > 0 && (taken_up >= bounds_.items || ready_bytes_ >= bounds_.text_bytes);
}

void ParseAhead::run() noexcept {
  for (;;) {
    size_t ix = 0;
    std::vector<PreparedItem> spent;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || failed_ || next_claim_ == items_.size() || !full(); });
      if (stop_ || failed_ || next_claim_ == items_.size()) return;
      ix = next_claim_++;
      // Swapping out spent_ lets the recycled items be freed below, outside the lock, on this
      // helper's thread.
      spent.swap(spent_);
    }
    spent.clear();
    Slot slot;
    bool failed = false;
    try {
      PreparedItem prepared = prepare_item(adapters_, store_, items_[ix]);
      slot.text_bytes = text_bytes(prepared);
      slot.value = std::move(prepared);
    } catch (...) {
      slot.value = std::current_exception();
      failed = true;
    }
    {
      std::lock_guard lock(mutex_);
      ready_bytes_ += slot.text_bytes;
      // Results are keyed by position, so several helpers may finish out of order while next()
      // still takes them in order.
      ready_.emplace(ix, std::move(slot));
      if (failed) failed_ = true;  // the caller stops at this item, as it would inline
    }
    changed_.notify_all();
  }
}

PreparedItem ParseAhead::next() {
  Slot slot;
  {
    std::unique_lock lock(mutex_);
    // After an item rethrows, helpers claim nothing more, so calling again may wait forever for an
    // item that was never claimed.
    changed_.wait(lock, [&] { return ready_.contains(next_take_); });
    auto node = ready_.extract(next_take_);
    slot = std::move(node.mapped());
    ++next_take_;
    ready_bytes_ -= slot.text_bytes;
  }
  // Taking an item frees room, so helpers waiting on full() are woken.
  changed_.notify_all();
  if (auto* error = std::get_if<std::exception_ptr>(&slot.value)) std::rethrow_exception(*error);
  return std::move(std::get<PreparedItem>(slot.value));
}

void ParseAhead::recycle(PreparedItem&& item) {
  std::lock_guard lock(mutex_);
  spent_.push_back(std::move(item));
}

}  // namespace lirn::scan_detail
