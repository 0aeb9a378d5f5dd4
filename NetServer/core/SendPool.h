// Threads that send queued frames for the dispatch thread, so that the send
// system calls of one dispatch step run side by side instead of one after
// another on the thread that calls the host.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CNet_Session;

namespace NetServer {

class SendPool {
 public:
  // Receives a session whose socket did not take everything at once; the
  // write start goes with it. Called on a pool thread.
  using Leftover = std::function<void(std::shared_ptr<CNet_Session>)>;

  // A pool of `threads` senders (none are started yet). Any thread.
  SendPool(std::size_t threads, Leftover leftover);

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
  // with threads (Size() > 0). Thread safe.
  void Post(std::vector<std::shared_ptr<CNet_Session>>& sessions);

  // Ends the threads after their current send; sessions still queued are
  // dropped. Returns once they have ended; repeated calls do nothing.
  // Thread safe, but not on a pool thread.
  void Stop();

  std::size_t Size() const { return senders.size(); }

 private:
  struct Sender {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<CNet_Session>> queue;  // under mutex
    bool waiting = false;                              // under mutex: asleep on `wake`
    bool stop = false;                                 // under mutex
    std::thread thread;
  };

  void Run(Sender& sender);

  Leftover leftover;
  std::vector<std::unique_ptr<Sender>> senders;
  std::mutex lifeMutex;  // serialises Stop
};

}  // namespace NetServer
