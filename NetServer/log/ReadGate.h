// Lets threads use an object through a plain pointer while another thread
// may replace it, without a lock or a shared count per use: a reader
// enters the gate, loads the pointer, uses the object and leaves; the
// thread that replaced the pointer waits (WaitForReaders) until every
// reader that may still hold the old one has left, and only then lets the
// old object go. A reader costs two atomic additions on a counter of its
// own (one of kStripes, picked per thread), so readers on different
// threads do not share a cache line.
//
// Two sets of counters, one per epoch: WaitForReaders moves new readers to
// the other set and waits for the old set to empty, twice, so a reader that
// keeps entering cannot hold it up, and one that read the epoch just before
// the switch is still waited for.
#pragma once

#include <atomic>
#include <cstddef>

namespace NetServer {

class ReadGate {
 public:
  // What Leave needs of its Enter.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class ReadGate;
    explicit Ticket(std::size_t slot) : slot(slot) {}
    std::size_t slot = 0;
  };

  ReadGate() = default;
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Enters as a reader: pointers loaded after this stay valid until Leave.
  // Returns the ticket for Leave. Any thread; readers may nest.
  Ticket Enter();

  // Leaves as the reader of `ticket`. The thread that entered.
  void Leave(Ticket ticket);

  // Returns once every reader that entered before the call has left; those
  // that enter meanwhile are not waited for. Must not be called inside a
  // reader's section (it would wait for itself). One thread at a time.
  void WaitForReaders();

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Count {
    std::atomic<long> readers{0};
  };

  // Waits until the counters of `set` are all zero.
  void WaitForSet(std::size_t set);

  Count counts[2 * kStripes];
  std::atomic<unsigned> epoch{0};
};

}  // namespace NetServer
