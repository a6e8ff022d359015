/*
 * Keeps a fixed number of connection slots for the gateway and decides which connection gives up
 * its slot when a newcomer arrives. Unread connections sit in fresh_ or waiting_, pushed-out ones
 * in closing_, and ones past their head only count in busy_, all under one mutex. Each Ticket
 * walks its entry through these states in the order admit, optional awaiting_head, head_read,
 * release; splice keeps the ticket's iterator valid across moves.
 */
#include "lirn/gateway/admission.hpp"

#include <iterator>
#include <utility>

namespace lirn::gateway {

Admission::Admission(size_t max_slots, size_t max_closing, Evict evict)
    : max_slots_(max_slots), max_closing_(max_closing), evict_(std::move(evict)) {}

std::optional<Admission::Admitted> Admission::admit(int fd) {
  std::lock_guard lock(mutex_);
  bool evicted = false;
  // Closing connections do not count as taken slots; e.g. with 3 slots, two waiting plus one busy
  // fills them.
  if (fresh_.size() + waiting_.size() + busy_ >= max_slots_) {
    // Refused when all taken slots are busy, or when as many pushed-out connections as
    // max_closing_ are still ending.
    if ((waiting_.empty() && fresh_.empty()) || closing_.size() >= max_closing_) return std::nullopt;
    // Waiting connections go before fresh ones; each list's front is its oldest.
    Entries& from = waiting_.empty() ? fresh_ : waiting_;
    const auto longest = from.begin();
    // The place is set before eviction so that the thread woken by evict_ finds Closing in
    // head_read.
    longest->place = Place::Closing;
    evict_(longest->fd);
    closing_.splice(closing_.end(), from, longest);
    evicted = true;
  }
  fresh_.push_back(Entry{fd});
  // The ticket holds the iterator to the node just appended.
  return Admitted{Ticket(this, std::prev(fresh_.end())), evicted};
}

size_t Admission::in_use() const {
  std::lock_guard lock(mutex_);
  return fresh_.size() + waiting_.size() + busy_;
}

size_t Admission::awaiting_head() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

size_t Admission::closing() const {
  std::lock_guard lock(mutex_);
  return closing_.size();
}

Admission::Entries& Admission::list_of(Place place) {
  switch (place) {
    case Place::Fresh: return fresh_;
    case Place::Waiting: return waiting_;
    case Place::Closing: return closing_;
  }
  // Reached only for a value outside the enum.
  return closing_;
}

void Admission::start_waiting(Entries::iterator entry) {
  std::lock_guard lock(mutex_);
  // Only a fresh entry moves; a repeat call, or one after eviction, leaves the entry where it is.
  if (entry->place != Place::Fresh) return;
  entry->place = Place::Waiting;
  waiting_.splice(waiting_.end(), fresh_, entry);
}

bool Admission::head_read(Entries::iterator entry) {
  std::lock_guard lock(mutex_);
  // A pushed-out entry stays in closing_; the ticket remains Unread so its release erases it
  // there.
  if (entry->place == Place::Closing) return false;
  // From here the connection is counted only by busy_, and its node is gone.
  list_of(entry->place).erase(entry);
  ++busy_;
  return true;
}

void Admission::release_unread(Entries::iterator entry) {
  std::lock_guard lock(mutex_);
  // Removes the node from whichever list now holds it, so a pushed-out ticket also frees its
  // closing place.
  list_of(entry->place).erase(entry);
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

void Admission::Ticket::awaiting_head() {
  if (stage_ == Stage::Unread) owner_->start_waiting(entry_);
}

bool Admission::Ticket::head_read() {
  // A busy ticket answers true again; a released one answers false.
  if (stage_ != Stage::Unread) return stage_ == Stage::Busy;
  if (owner_->head_read(entry_)) {
    stage_ = Stage::Busy;
    return true;
  }
  // Stage stays Unread so that release still removes the entry from closing_.
  evicted_ = true;
  return false;
}

void Admission::Ticket::release() {
  // The stage is marked Released before acting, which makes later calls do nothing.
  switch (std::exchange(stage_, Stage::Released)) {
    case Stage::Unread: owner_->release_unread(entry_); break;
    case Stage::Busy: owner_->release_busy(); break;
    case Stage::Released: break;
  }
}

}  // namespace lirn::gateway
