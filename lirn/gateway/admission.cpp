#include "lirn/gateway/admission.hpp"

#include <iterator>
#include <utility>

namespace lirn::gateway {

Admission::Admission(size_t max_slots, size_t max_closing, Evict evict)
    : max_slots_(max_slots), max_closing_(max_closing), evict_(std::move(evict)) {}

std::optional<Admission::Admitted> Admission::admit(int fd) {
  std::lock_guard lock(mutex_);
  bool evicted = false;
  if (waiting_.size() + busy_ >= max_slots_) {
    if (waiting_.empty() || closing_.size() >= max_closing_) return std::nullopt;
    // The front came first of those still waiting: it has waited longest for its head.
    const auto oldest = waiting_.begin();
    oldest->evicted = true;
    evict_(oldest->fd);
    closing_.splice(closing_.end(), waiting_, oldest);
    evicted = true;
  }
  waiting_.push_back(Entry{fd});
  return Admitted{Ticket(this, std::prev(waiting_.end())), evicted};
}

size_t Admission::in_use() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + busy_;
}

size_t Admission::closing() const {
  std::lock_guard lock(mutex_);
  return closing_.size();
}

bool Admission::head_read(Entries::iterator entry) {
  std::lock_guard lock(mutex_);
  if (entry->evicted) return false;
  waiting_.erase(entry);
  ++busy_;
  return true;
}

void Admission::release_waiting(Entries::iterator entry) {
  std::lock_guard lock(mutex_);
  (entry->evicted ? closing_ : waiting_).erase(entry);
}

void Admission::release_busy() {
  std::lock_guard lock(mutex_);
  --busy_;
}

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(other.owner_),
      entry_(other.entry_),
      stage_(std::exchange(other.stage_, Stage::Released)),
      evicted_(other.evicted_) {}

bool Admission::Ticket::head_read() {
  if (stage_ != Stage::Waiting) return stage_ == Stage::Busy;
  stage_ = owner_->head_read(entry_) ? Stage::Busy : Stage::Evicted;
  evicted_ = stage_ == Stage::Evicted;
  return !evicted_;
}

void Admission::Ticket::release() {
  switch (std::exchange(stage_, Stage::Released)) {
    case Stage::Waiting:
    case Stage::Evicted:
      owner_->release_waiting(entry_);
      break;
    case Stage::Busy:
      owner_->release_busy();
      break;
    case Stage::Released:
      break;
  }
}

}  // namespace lirn::gateway
