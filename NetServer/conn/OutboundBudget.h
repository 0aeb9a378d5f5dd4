// The outbound memory of one server, or of the whole process: the bound per
// client, the bound for all clients together, and the running total of what
// the sessions hold.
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
// A server's budget counts everything in the process's budget too
// (Process()), whose marks apply the same way to all servers together.
// Lock-free: atomic totals, and counts of the messages that gave way and of
// the queue allocations that failed.
class OutboundBudget {
 public:
  // Largest holding that may still grow past the soft mark: a few blocks,
  // what a client that reads has in flight.
  static constexpr std::size_t kSmallHolding = 4 * FrameQueue::kBlockBytes;

  // The default of the process's bound, and the environment variable that
  // replaces it (read once, when Process() is first called).
  static constexpr std::size_t kDefaultProcessBytes = 256u << 20;
  static constexpr const char* kProcessVariable = "NETSERVER_PROCESS_OUTBOUND_BYTES";

  // The budget of every server of the process together: its total bound is
  // kDefaultProcessBytes, or kProcessVariable's value where that is a whole
  // number of at least 1 (else the default, and a line on standard error).
  // Settled on the first call (a server's Start); never changes afterwards.
  // Thread safe.
  static OutboundBudget& Process();

  // Sets the bounds: `clientBytes` for one client's queue, `totalBytes` for
  // all together; `parent`, when given, counts everything this budget
  // counts and refuses what its own bounds refuse. Before any session uses
  // the budget.
  void SetBounds(std::size_t clientBytes, std::size_t totalBytes, OutboundBudget* parent = nullptr) {
    clientBound_ = clientBytes;
    totalBound_ = totalBytes;
    parent_ = parent;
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

  // Counts `bytes` more for a session that holds `holding` now, here and
  // in the parent. Returns false, and counts nothing, when the total of
  // either would pass its total bound, or its soft mark while the session
  // would hold more than kSmallHolding. Thread safe.
  bool TryTake(std::size_t bytes, std::size_t holding) {
    std::size_t total = total_.load(std::memory_order_relaxed);
    std::size_t after = 0;
    do {
      if (bytes > totalBound_ - (total < totalBound_ ? total : totalBound_)) return false;
      after = total + bytes;
      if (after > SoftMark() && holding + bytes > kSmallHolding) return false;
    } while (!total_.compare_exchange_weak(total, after, std::memory_order_relaxed));
    if (parent_ == nullptr || parent_->TryTake(bytes, holding)) return true;
    total_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }

  // Counts `bytes` more without asking, here and in the parent: what a
  // write's own buffer takes (bounded by one block per client). Thread safe.
  void Add(std::size_t bytes) {
    total_.fetch_add(bytes, std::memory_order_relaxed);
    if (parent_ != nullptr) parent_->Add(bytes);
  }

  // Counts `bytes` less, here and in the parent. Thread safe.
  void GiveBack(std::size_t bytes) {
    total_.fetch_sub(bytes, std::memory_order_relaxed);
    if (parent_ != nullptr) parent_->GiveBack(bytes);
  }

  // Marks that memory for a queued message could not be had; TakeShortage
  // answers whether that happened since it last answered true. The writer
  // that hears of it makes room (OutboundWatches::RelieveShortage). Thread
  // safe.
  void NoteShortage() { shortage_.store(true, std::memory_order_relaxed); }
  bool TakeShortage() {
    return shortage_.load(std::memory_order_relaxed) && shortage_.exchange(false, std::memory_order_relaxed);
  }

  // Counts one waiting message that gave way to a newer one at a session's
  // message or client bound, and tells how many did so far. Thread safe.
  void CountGivenWay() { givenWay_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t GivenWay() const { return givenWay_.load(std::memory_order_relaxed); }

 private:
  std::size_t clientBound_ = SIZE_MAX;
  std::size_t totalBound_ = SIZE_MAX;
  OutboundBudget* parent_ = nullptr;
  std::atomic<std::size_t> total_{0};
  std::atomic<std::uint64_t> givenWay_{0};
  std::atomic<bool> shortage_{false};
};

}  // namespace NetServer
