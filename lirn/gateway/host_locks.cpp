/*
 * Per-host locks sharing one mutex and one condition variable. hold() waits until its host's slot
 * is free and returns a Hold whose destructor calls release(). Each hold gets a fresh stop_source,
 * so cancel() reaches only the current holder. stop_all() stops the current holders and, through
 * stopping_, every later one. release() wakes all waiters of every host as well as wait_idle().
 */
#include "lirn/gateway/host_locks.hpp"

#include <algorithm>
#include <utility>

namespace lirn::gateway {

HostLocks::Hold::Hold(HostLocks* owner, std::string host, std::stop_token stop)
    : owner_(owner), host_(std::move(host)), stop_(std::move(stop)) {}

HostLocks::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), host_(std::move(other.host_)), stop_(std::move(other.stop_)) {}

HostLocks::Hold::~Hold() {
  if (owner_ != nullptr) owner_->release(host_);
}

HostLocks::Hold HostLocks::hold(const std::string& host) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[host];
  // The waiting count keeps release() from erasing this slot while the reference is in use; map
  // entries do not move.
  ++slot.waiting;
  released_.wait(lock, [&] { return !slot.held; });
  --slot.waiting;
  slot.held = true;
  slot.stop = std::stop_source();
  if (stopping_) slot.stop.request_stop();
  return Hold(this, host, slot.stop.get_token());
}

void HostLocks::cancel(const std::string& host) {
  std::lock_guard lock(mutex_);
  const auto slot = slots_.find(host);
  if (slot != slots_.end() && slot->second.held) slot->second.stop.request_stop();
}

void HostLocks::stop_all() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [host, slot] : slots_) {
    if (slot.held) slot.stop.request_stop();
  }
}

bool HostLocks::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return released_.wait_for(lock, limit, [&] {
    return std::none_of(slots_.begin(), slots_.end(), [](const auto& entry) { return entry.second.held; });
  });
}

void HostLocks::release(const std::string& host) {
  {
    std::lock_guard lock(mutex_);
    const auto slot = slots_.find(host);
    slot->second.held = false;
    if (slot->second.waiting == 0) slots_.erase(slot);
  }
  released_.notify_all();
}

}  // namespace lirn::gateway
