// Which clients pay when the outbound memory of all clients together stays
// past its soft mark (see OutboundBudget).
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace NetServer {

// The choice alone, apart from the sessions, so that it can be checked case
// by case; the server core applies it on its I/O thread.
class SlowClients {
 public:
  // How long a client must have taken no write, with more than a small
  // holding waiting, before it may be closed for the total.
  static constexpr std::chrono::seconds kHold{3};

  // One client's outbound backlog (CNet_Session::SendBacklog).
  struct Holder {
    std::size_t bytes;
    std::chrono::steady_clock::duration stalled;
  };

  // The indices of the holders to close, most bytes first (equal holdings
  // by index): of those that hold more than `smallHolding` and have
  // stalled for at least kHold, as many as bring `total` down to `lowMark`.
  // None when `total` is not above `lowMark`. Thread safe.
  static std::vector<std::size_t> Choose(const std::vector<Holder>& holders, std::size_t total, std::size_t lowMark,
                                         std::size_t smallHolding);

  // The index of the holder to close when memory for a queued message
  // could not be had: the one with the most bytes (the first of equal
  // holdings) of those that hold more than `smallHolding` and have stalled
  // for at least kHold; holders.size() when there is none. Thread safe.
  static std::size_t Largest(const std::vector<Holder>& holders, std::size_t smallHolding);
};

}  // namespace NetServer
