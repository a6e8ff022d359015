#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

// The connection slots of the gateway. Whoever holds every slot must not keep the
// paired client out, yet a connection whose head has been read is doing real work and
// keeps its slot. So when every slot is taken, the connection that has waited longest
// for the rest of its head is closed and its slot goes to the newcomer; only when
// every connection is past its head is the newcomer refused.
//
// Connections whose threads have found their heads incomplete and wait for more go
// first, in the order they began to wait; only then those whose threads have not read
// them yet, oldest first. A real client's head is usually whole at its thread's
// first read, so a burst of dribbling newcomers pushes out each other, and the real
// client only after every one that came before it.
namespace lirn::gateway {

class Admission {
 public:
  // Called with the lock held for a connection pushed out to make room. It may write
  // without waiting and shut the socket down to wake the connection's thread; it must
  // not close the socket, which that thread still owns.
  using Evict = std::function<void(int fd)>;

  class Ticket;
  struct Admitted;

  // `max_slots`: connections served at once. `max_closing`: connections pushed out
  // whose threads have not ended yet; while that many are, newcomers over the slots
  // are refused, which bounds the threads and sockets alive to their sum.
  Admission(size_t max_slots, size_t max_closing, Evict evict);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A newcomer's admission: its ticket, and whether another connection was pushed out
  // for it; none when it is refused. O(1).
  std::optional<Admitted> admit(int fd);

  // Slots taken now; of them, those whose threads wait for more of their heads; and
  // connections pushed out that have not ended yet.
  size_t in_use() const;
  size_t awaiting_head() const;
  size_t closing() const;

 private:
  enum class Place { Fresh, Waiting, Closing };
  struct Entry {
    int fd;
    Place place = Place::Fresh;  // guarded by mutex_; names the list that holds it
  };
  using Entries = std::list<Entry>;

  // Ticket's steps, each under the lock.
  void start_waiting(Entries::iterator entry);
  bool head_read(Entries::iterator entry);
  void release_unread(Entries::iterator entry);
  void release_busy();
  Entries& list_of(Place place);

  const size_t max_slots_;
  const size_t max_closing_;
  const Evict evict_;
  mutable std::mutex mutex_;
  // Nodes move between the lists by splice, so a ticket's iterator stays valid.
  Entries fresh_;    // admitted, their threads have not had to wait for the head yet
  Entries waiting_;  // waiting for more of their heads, in the order they began to wait
  Entries closing_;  // pushed out, their threads not ended
  size_t busy_ = 0;  // heads read, connections not ended
};

// One admitted connection's hold on its slot, owned by the connection's thread. The
// Admission must outlive it. Give the ticket up (release, or its destructor) before
// the socket is closed: until then the accept loop may still shut that socket down.
class Admission::Ticket {
 public:
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { release(); }

  // The thread found the head incomplete and waits for more: the connection goes
  // among the first to be pushed out. Later calls do nothing.
  void awaiting_head();
  // The head has been read (or refused): from now on the connection keeps its slot.
  // False when it was pushed out before that; it must end without an answer.
  bool head_read();
  // Whether head_read() found the connection pushed out.
  bool evicted() const { return evicted_; }
  // Gives up the slot (or the place among the closing). Idempotent.
  void release();

 private:
  friend class Admission;
  enum class Stage { Unread, Busy, Released };
  Ticket(Admission* owner, Entries::iterator entry) : owner_(owner), entry_(entry) {}

  Admission* owner_;
  Entries::iterator entry_;  // valid while Unread
  Stage stage_ = Stage::Unread;
  bool evicted_ = false;
};

struct Admission::Admitted {
  Ticket ticket;
  bool evicted_other = false;
};

}  // namespace lirn::gateway
