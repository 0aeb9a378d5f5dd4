// What a drain found at its start, and what its end left to the stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace NetServer {

// Clients whose end was not reported yet, received messages not yet
// through the receive callback, and messages waiting in the send queues
// (the write under way not counted).
struct DrainCounts {
  std::size_t clients = 0;
  std::uint64_t toDeliver = 0;
  std::uint64_t toSend = 0;
};

// How a drain went.
struct DrainReport {
  bool begun = false;     // false: refused, and nothing was done
  bool complete = false;  // every client ended in order before the timeout
  bool stopped = false;   // a Stop of another thread ended it first
  DrainCounts atStart;
  DrainCounts left;  // dropped by the stop; zero when complete
  std::chrono::milliseconds took{0};
};

}  // namespace NetServer
