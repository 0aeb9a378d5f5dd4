// Where the dispatch thread runs: beside the thread that hands it work
// while the load is light, anywhere once it is busy.
#pragma once

#include <chrono>
#include <cstddef>

namespace NetServer {

// Under light load (every batch slept for, small, and quick for the host)
// the dispatch thread is kept on the processor of the thread that woke it:
// the hand-over then stays in one processor's caches, and the wake-up makes
// the sleeping thread runnable where the waker is about to sleep itself,
// instead of waking a second core. Once batches come without a sleep, grow,
// or the host's callback turns slow, the thread may run anywhere again, so
// that the two threads share no core when both have work. Where the system
// does not let the library place its threads (see
// platform::KeepOnProcessor) nothing changes.
//
// Not thread safe: the dispatch thread owns it.
class DispatchPlacement final {
 public:
  // Light batches in a row before the thread is placed beside its waker.
  static constexpr int kLightToPlace = 4;
  // Busy batches in a row before it is let go again.
  static constexpr int kBusyToSpread = 2;
  // A batch of at most this many messages, slept for, counts as light...
  static constexpr std::size_t kLightBatch = 2;
  // ... while the host takes at most this long per message: a slower host
  // gains nothing from a shared core and would take it from the waker.
  static constexpr std::chrono::microseconds kLightHostTime{200};

  // After each batch taken: `slept` whether the taker waited for it,
  // `messages` its size, `perMessage` the dispatch thread's recent time per
  // message, `waker` the processor of the thread that woke the taker (-1
  // when unknown). Calls the system only when the place changes. Dispatch
  // thread.
  void AfterTake(bool slept, std::size_t messages, std::chrono::nanoseconds perMessage, int waker);

  // The processor the thread is kept on, -1 when it runs anywhere.
  int PlacedOn() const { return placedOn_; }

  // Lets the thread run anywhere again. Dispatch thread.
  void Spread();

 private:
  int placedOn_ = -1;
  int lightRun_ = 0;
  int busyRun_ = 0;
};

}  // namespace NetServer
