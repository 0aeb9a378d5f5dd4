// Threads that send queued frames for the dispatch thread, so that the send
// system calls of one dispatch step run side by side instead of one after
// another on the thread that calls the host.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "NetServer/core/SendThread.h"

class CNet_Session;

namespace NetServer {

// Lock: each sender has its own (SendThread); the pool needs none. Stop
// runs once, and a concurrent one waits for it (std::call_once).
class SendPool {
 public:
  using Leftover = SendThread::Leftover;

  // A pool of `threads` senders (none are started yet), each handing its
  // leftovers to `leftover`. Any thread.
  SendPool(std::size_t threads, const Leftover& leftover);

  // Stop. Must not run on a pool thread.
  ~SendPool();

  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // Starts the threads. Throws std::system_error when one cannot be
  // created (those started are stopped again). Call once, before Post.
  void Start();

  // Takes the write start of every session in `sessions` (emptied) and has
  // a pool thread run WriteNow on it; a session always goes to the same
  // thread. After Stop the sessions are just dropped. Only for a pool
  // with threads (Size() > 0). One thread at a time (the dispatch thread).
  void Post(std::vector<std::shared_ptr<CNet_Session>>& sessions);

  // Ends the threads after their current send; sessions still queued are
  // dropped. Returns once they have ended; repeated calls do nothing.
  // Thread safe, but not on a pool thread.
  void Stop();

  // Number of send threads. Any thread.
  std::size_t Size() const { return senders_.size(); }

 private:
  std::vector<std::unique_ptr<SendThread>> senders_;
  // Post's share of each sender, kept between calls (their capacity too).
  std::vector<std::vector<std::shared_ptr<CNet_Session>>> shares_;
  std::once_flag stopped_;
};

}  // namespace NetServer
