#include "NetServer/log/ReadGate.h"

#include <chrono>
#include <thread>

namespace NetServer {

namespace {

// Each thread's stripe, 1-based so that zero-initialised storage (no
// constructor, none to run at thread start or exit) means "not yet picked".
thread_local std::size_t tlsStripe = 0;
std::atomic<std::size_t> nextStripe{0};

}  // namespace

ReadGate::Ticket ReadGate::Enter() {
  if (tlsStripe == 0) tlsStripe = 1 + nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  // Sequentially consistent, as the pointer's load after it and the
  // replacing thread's store, switch and reads: a reader whose pointer is
  // the old one has its count seen by WaitForReaders.
  const std::size_t slot = (epoch.load() & 1u) * kStripes + tlsStripe - 1;
  counts[slot].readers.fetch_add(1);
  return Ticket(slot);
}

void ReadGate::Leave(Ticket ticket) { counts[ticket.slot].readers.fetch_sub(1, std::memory_order_release); }

void ReadGate::WaitForReaders() {
  for (int round = 0; round < 2; ++round) {
    const unsigned was = epoch.fetch_add(1);
    WaitForSet(was & 1u);
  }
}

void ReadGate::WaitForSet(std::size_t set) {
  for (std::size_t i = set * kStripes; i < (set + 1) * kStripes; ++i) {
    // A reader's section is short: a few turns, then short sleeps.
    for (int spins = 0; counts[i].readers.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
}

}  // namespace NetServer
