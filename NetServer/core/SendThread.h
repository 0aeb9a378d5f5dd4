// One thread of the send pool: runs WriteNow for the sessions posted to it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NetServer/platform/Mutex.h"

class CNet_Session;

namespace NetServer {

// Lock: mutex_ guards the queue and the flags; WriteNow and the leftover
// handler run with it given back, and nothing else is called under it.
class SendThread {
 public:
  // Receives a session whose socket did not take everything at once; the
  // write start goes with it. Called on the send thread.
  using Leftover = std::function<void(std::shared_ptr<CNet_Session>)>;

  // A sender that hands leftovers to `leftover` (not started yet). Any
  // thread.
  explicit SendThread(Leftover leftover);

  // RequestStop and Join. Must not run on this sender's thread.
  ~SendThread();

  SendThread(const SendThread&) = delete;
  SendThread& operator=(const SendThread&) = delete;

  // Starts the thread. Throws std::system_error when it cannot be created.
  // Call once.
  void Start();

  // Takes the write starts of `sessions` (emptied) and runs WriteNow on
  // them in turn. After RequestStop they are just dropped. Thread safe.
  void Post(std::vector<std::shared_ptr<CNet_Session>>& sessions) NETSERVER_EXCLUDES(mutex_);

  // Asks the thread to end after its current send. Thread safe.
  void RequestStop() NETSERVER_EXCLUDES(mutex_);

  // Waits for the thread to end (after RequestStop) and drops the sessions
  // still queued. Not concurrently with itself; not on this sender's
  // thread.
  void Join() NETSERVER_EXCLUDES(mutex_);

 private:
  void Run() NETSERVER_EXCLUDES(mutex_);
  void Send(std::shared_ptr<CNet_Session>& session);

  const Leftover leftover_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<CNet_Session>> queue_ NETSERVER_GUARDED_BY(mutex_);
  bool waiting_ NETSERVER_GUARDED_BY(mutex_) = false;  // asleep on wake_
  bool stop_ NETSERVER_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace NetServer
