#include "lirn/scan/parse_ahead.hpp"

#include <utility>

namespace lirn::scan_detail {

namespace {

size_t text_bytes(const PreparedItem& item) {
  size_t bytes = 0;
  for (const auto& unit : item.units) bytes += unit.text.size();
  return bytes;
}

}  // namespace

ParseAhead::ParseAhead(std::span<const AdapterPtr> adapters, Store& store, std::span<const WorkItem> items,
                       AheadBounds bounds)
    : adapters_(adapters), store_(store), items_(items), bounds_(bounds), helper_([this] { run(); }) {}

ParseAhead::~ParseAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

bool ParseAhead::full() const {
  return !ready_.empty() && (ready_.size() >= bounds_.items || ready_bytes_ >= bounds_.text_bytes);
}

void ParseAhead::run() noexcept {
  for (const WorkItem& item : items_) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !full(); });
      if (stop_) return;
    }
    Slot slot;
    bool failed = false;
    try {
      PreparedItem prepared = prepare_item(adapters_, store_, item);
      slot.text_bytes = text_bytes(prepared);
      slot.value = std::move(prepared);
    } catch (...) {
      slot.value = std::current_exception();
      failed = true;
    }
    {
      std::lock_guard lock(mutex_);
      ready_bytes_ += slot.text_bytes;
      ready_.push_back(std::move(slot));
    }
    changed_.notify_all();
    if (failed) return;  // the caller stops at this item, as it would inline
  }
}

PreparedItem ParseAhead::next() {
  Slot slot;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty(); });
    slot = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= slot.text_bytes;
  }
  changed_.notify_all();
  if (auto* error = std::get_if<std::exception_ptr>(&slot.value)) std::rethrow_exception(*error);
  return std::move(std::get<PreparedItem>(slot.value));
}

}  // namespace lirn::scan_detail
