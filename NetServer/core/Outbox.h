// Write starts of one server core: where a session's next write begins.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "NetServer/core/SendPool.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

// A session whose Send took the write start is handed here, and its write
// then starts in one of two ways:
//  - written on the dispatch thread (inside the receive callback): the session
//    is gathered until the dispatch thread flushes, so that all frames
//    queued for one client within one dispatch step go in one send. A flush
//    gives the gathered sessions to the send threads (WriteNow there), or
//    sends them on the dispatch thread itself where there are none. While
//    the dispatch thread delivers the last message at hand there is
//    nothing to gather with: each write then sends what is gathered at
//    once (Wrote), on the dispatch thread, ahead of the callback's log
//    lines.
//  - written on any other thread: the session is queued for the I/O thread,
//    which runs StartWrite for every queued session in one turn. What a
//    send on the dispatch or a send thread leaves unsent goes this way too.
//
// Lock: mutex_ guards the I/O thread's queue and the posting of its flush.
// The registry's lock may be held when Hand takes it (see SessionRegistry).
// The gathered sessions belong to the dispatch thread and need none.
class Outbox final {
 public:
  // Flushes of the I/O thread's queue are posted to `io`, which must
  // outlive every write start until Close. The send threads are not
  // started yet.
  explicit Outbox(asio::io_context& io);

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Takes over the write start of `session` (see above). Thread safe.
  void Hand(std::shared_ptr<CNet_Session> session) NETSERVER_EXCLUDES(mutex_);

  // Starts the send threads. Throws std::system_error when one cannot be
  // created. Host thread, once.
  void StartSenders();

  // Ends the send threads; the sessions they hold are dropped. Thread safe,
  // not on a send thread.
  void StopSenders();

  // From now on nothing is posted to the I/O context and gathered sessions
  // are dropped instead of sent. When it returns, no flush is being posted.
  // Thread safe.
  void Close() NETSERVER_EXCLUDES(mutex_);

  // Drops the sessions queued for the I/O thread. Thread safe.
  void Clear() NETSERVER_EXCLUDES(mutex_);

  // Makes the calling thread the dispatch thread until EndDispatch, which
  // drops what is still gathered. Dispatch thread.
  void BeginDispatch();
  void EndDispatch();

  // Whether the receive callback about to run delivers the last message at
  // hand: its replies are then sent at once. Dispatch thread.
  void SetLastAtHand(bool last) { lastAtHand_ = last; }

  // Called after every write that was queued, whether or not it took its
  // session's write start: on the dispatch thread, while it delivers the
  // last message at hand, what is gathered is sent at once (a write start
  // taken by an earlier message of the batch included). Any thread.
  void Wrote();

  // Sends what was gathered (see above). Dispatch thread.
  void Flush();

 private:
  void QueueForIo(std::shared_ptr<CNet_Session> session) NETSERVER_EXCLUDES(mutex_);
  void FlushIo() NETSERVER_EXCLUDES(mutex_);
  void SendGatheredHere();

  asio::io_context& io_;
  std::atomic<bool> closed_{false};  // set under mutex_
  // The dispatch thread's id from BeginDispatch to EndDispatch (a default
  // id, no thread's, otherwise): Hand compares the caller's with it.
  std::atomic<std::thread::id> dispatchThread_{};

  Mutex mutex_;
  std::vector<std::shared_ptr<CNet_Session>> ioQueue_ NETSERVER_GUARDED_BY(mutex_);
  bool flushPosted_ NETSERVER_GUARDED_BY(mutex_) = false;

  // Dispatch thread only.
  std::vector<std::shared_ptr<CNet_Session>> gathered_;
  bool lastAtHand_ = false;

  // Its threads run from StartSenders to StopSenders. The sessions it
  // holds are released before the I/O context is destroyed.
  SendPool pool_;
};

}  // namespace NetServer
