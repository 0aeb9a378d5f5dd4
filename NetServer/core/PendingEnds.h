// Session ends that the inbox could not take when a read chain ended,
// because memory ran short: kept, and handed to it again until it takes
// them, so that no ended session stays registered unreported.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

// Room for the ends is made while memory is at hand (Reserve, as each
// session is added), so that keeping one never allocates. A kept end is
// tried again at the next Add or Retry and on a timer every kRetryEvery.
//
// Threads: the I/O thread only, apart from the constructor and Reset. No
// lock.
class PendingEnds {
 public:
  // Hands one end to the inbox; throws when memory is short.
  using Queue = std::function<void(SessionId id)>;

  static constexpr std::chrono::milliseconds kRetryEvery{20};

  explicit PendingEnds(Queue queue);

  PendingEnds(const PendingEnds&) = delete;
  PendingEnds& operator=(const PendingEnds&) = delete;

  // Makes the retry timer on `io`. I/O thread, as it starts.
  void Start(asio::io_context& io);

  // Makes sure that the ends of `sessions` sessions more than those kept
  // now can be kept without allocating. Throws std::bad_alloc. I/O thread.
  void Reserve(std::size_t sessions);

  // Hands the end of `id` to the inbox, after the ones kept before; keeps
  // it when that fails. Never throws. I/O thread.
  void Add(SessionId id);

  // Hands the kept ends to the inbox, oldest first, as far as it takes
  // them. Never throws. I/O thread.
  void Retry();

  // Number of ends kept. I/O thread.
  std::size_t Count() const { return kept_.size(); }

  // Ends the retries for good. I/O thread.
  void Cancel();

  // Releases the timer. Only once the I/O thread has ended.
  void Reset() { timer_.reset(); }

 private:
  void Arm();

  const Queue queue_;
  std::vector<SessionId> kept_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
  bool cancelled_ = false;
};

}  // namespace NetServer
