// The counts of one server core (NetServer_Stats of NetServerStats.h),
// each counted where its event happens anyway.
#pragma once

#include <atomic>
#include <cstdint>

#include "NetServer/NetServerStats.h"
#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

// Relaxed atomic counters: one add per event, no lock. Read one after the
// other by Fill, so a reader sees each count, not one instant of all.
// Thread safe.
class ServerStats {
 public:
  // One connection taken off the listener (before it is refused or
  // registered).
  void Accepted() { Add(accepted_); }
  // A connection closed at once for the cap, never registered.
  void Refused() { Add(refused_); }
  // A connection closed for its client name, never registered (a client
  // replaced by a new connection is counted with the same count, by Ended).
  void Duplicate() { Add(duplicate_); }
  // A balancer's connection that ended before its header named a client.
  void BalancerClosed() { Add(balancer_); }
  // A connection whose peer was gone before it could be registered.
  void Vanished() { Add(error_); }
  // A registered client whose end is being reported, for `reason`.
  void Ended(CNet_Session::EndReason reason);

  // `count` messages of `bytes` body bytes in all, received by one read.
  void MessagesIn(std::uint64_t count, std::uint64_t bytes) {
    Add(messagesIn_, count);
    Add(bytesIn_, bytes);
  }
  void MessageOut(std::uint64_t bytes) {
    Add(messagesOut_);
    Add(bytesOut_, bytes);
  }
  void WriteRefused() { Add(writesRefused_); }
  // `count` received messages dropped for want of memory.
  void LostForMemory(std::uint64_t count) { Add(lostMemory_, count); }

  // Fills every count this class keeps into `out` (clients, bytes_queued,
  // messages_given_way and log_lines_lost are the caller's).
  void Fill(NetServer_Stats& out) const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  static void Add(Counter& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static std::uint64_t Get(const Counter& c) { return c.load(std::memory_order_relaxed); }

  Counter accepted_{0};
  Counter peer_{0};
  Counter error_{0};
  Counter idle_{0};
  Counter frame_{0};
  Counter slow_{0};
  Counter refused_{0};
  Counter duplicate_{0};
  Counter host_{0};
  Counter balancer_{0};
  Counter messagesIn_{0};
  Counter bytesIn_{0};
  Counter messagesOut_{0};
  Counter bytesOut_{0};
  Counter writesRefused_{0};
  Counter lostMemory_{0};
  Counter reclaimed_{0};
};

}  // namespace NetServer
