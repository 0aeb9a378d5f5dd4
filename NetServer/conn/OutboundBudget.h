// The outbound memory of one server: the bound per client, the bound for
// all clients together, and the running total of what the sessions hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "NetServer/conn/FrameQueue.h"

namespace NetServer {

// Every session of a server counts what it holds for sending here (its
// queue's Bytes() and the buffer being written). Past the soft mark only
// small holders may grow (clients that read keep being served); the total
// bound refuses everyone. The server core owns it, hands it to each
// session, and closes slow clients while the total is above the low mark.
// Lock-free: one atomic total, and a count of the messages that gave way.
class OutboundBudget {
 public:
  // Largest holding that may still grow past the soft mark: a few blocks,
  // what a client that reads has in flight.
  static constexpr std::size_t kSmallHolding = 4 * FrameQueue::kBlockBytes;

  // Sets the bounds: `clientBytes` for one client's queue, `totalBytes` for
  // all together. Before any session uses the budget.
  void SetBounds(std::size_t clientBytes, std::size_t totalBytes) {
    clientBound_ = clientBytes;
    totalBound_ = totalBytes;
  }

  // The bounds and the marks derived from the total: past the soft mark
  // (7/8 of it) only small holders grow; above the low mark (3/4 of it) the
  // core closes slow clients until the total is back there. Thread safe
  // once set.
  std::size_t ClientBound() const { return clientBound_; }
  std::size_t TotalBound() const { return totalBound_; }
  std::size_t SoftMark() const { return totalBound_ - totalBound_ / 8; }
  std::size_t LowMark() const { return totalBound_ - totalBound_ / 4; }

  // What all sessions hold now. Thread safe.
  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }

  // Counts `bytes` more for a session that holds `holding` now. Returns
  // false, and counts nothing, when the total would pass the total bound,
  // or the soft mark while the session would hold more than kSmallHolding.
  // Thread safe.
  bool TryTake(std::size_t bytes, std::size_t holding) {
    std::size_t total = total_.load(std::memory_order_relaxed);
    std::size_t after = 0;
    do {
      if (bytes > totalBound_ - (total < totalBound_ ? total : totalBound_)) return false;
      after = total + bytes;
      if (after > SoftMark() && holding + bytes > kSmallHolding) return false;
    } while (!total_.compare_exchange_weak(total, after, std::memory_order_relaxed));
    return true;
  }

  // Counts `bytes` more without asking: what a write's own buffer takes
  // (bounded by one block per client). Thread safe.
  void Add(std::size_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }

  // Counts `bytes` less. Thread safe.
  void GiveBack(std::size_t bytes) { total_.fetch_sub(bytes, std::memory_order_relaxed); }

  // Counts one waiting message that gave way to a newer one at a session's
  // message or client bound, and tells how many did so far. Thread safe.
  void CountGivenWay() { givenWay_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t GivenWay() const { return givenWay_.load(std::memory_order_relaxed); }

 private:
  std::size_t clientBound_ = SIZE_MAX;
  std::size_t totalBound_ = SIZE_MAX;
  std::atomic<std::size_t> total_{0};
  std::atomic<std::uint64_t> givenWay_{0};
};

}  // namespace NetServer
