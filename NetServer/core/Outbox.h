// Write starts of one server core: where a session's next write begins.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "NetServer/conn/WriteScheduler.h"
#include "NetServer/core/SendPool.h"

namespace NetServer {

// Every route by which a session's write starts, once its Send has handed
// the write start to ScheduleWrite:
//  1. Gathered: on the dispatch thread (inside the receive slot) the session
//     is kept until HandOnGathered or SendGatheredIfLast runs, so that all
//     frames queued for one client within one dispatch step go in one send.
//  2. I/O turn: on any other thread the session is queued for the I/O
//     thread, which runs StartWrite for every queued session in one turn.
//     What a direct send (3, 4) leaves unsent takes this route too.
//  3. Here: SendGatheredIfLast, called after a Write in the receive slot of
//     the last message at hand, sends the gathered sessions at once with
//     WriteNow on the dispatch thread: there is nothing to gather with.
//  4. Pool: HandOnGathered, called after every few receive callbacks and
//     after each batch, gives the gathered sessions to the send pool's
//     threads (WriteNow there), or sends them here when the pool has none.
//
// Lock: mutex_ guards the I/O-turn queue and the posting of its flush; the
// gathered sessions belong to the dispatch thread and need none. The
// registry's lock may be held when ScheduleWrite takes mutex_ (see
// SessionRegistry).
class Outbox final : public WriteScheduler {
 public:
  // Flushes of the I/O-turn queue are posted to `io`, which must outlive
  // every write start until Close. The pool's threads are not started yet.
  explicit Outbox(asio::io_context& io);

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Route 1 on the dispatch thread (between BeginDispatch and EndDispatch),
  // route 2 elsewhere. Thread safe.
  void ScheduleWrite(std::shared_ptr<CNet_Session> session) override;

  // Starts the send pool's threads. Throws std::system_error when one
  // cannot be created. Host thread, once.
  void StartSenders();

  // Ends the send pool's threads; the sessions they hold are dropped. Thread
  // safe, not on a pool thread.
  void StopSenders();

  // From now on nothing is posted to the I/O context and gathered sessions
  // are dropped instead of sent. When it returns, no flush is being posted.
  // Thread safe.
  void Close();

  // Drops the sessions queued for the I/O thread. Thread safe.
  void Clear();

  // Marks the calling thread as the dispatch thread until EndDispatch, which
  // drops what is still gathered. Dispatch thread.
  void BeginDispatch();
  void EndDispatch();

  // Whether the receive slot about to run is for the last message at hand
  // (see route 3). Dispatch thread.
  void SetLastMessage(bool last) { lastMessage_ = last; }

  // Route 3: sends the gathered sessions now when called on the dispatch
  // thread for the last message at hand; does nothing elsewhere. Any
  // thread.
  void SendGatheredIfLast();

  // Route 4. Dispatch thread.
  void HandOnGathered();

 private:
  void QueueForIo(std::shared_ptr<CNet_Session> session);
  void FlushIo();
  void SendGatheredHere();

  asio::io_context& io_;
  std::atomic<bool> closed_{false};  // set under mutex_

  std::mutex mutex_;
  std::vector<std::shared_ptr<CNet_Session>> ioQueue_;  // route 2
  bool flushPosted_ = false;

  // Dispatch thread only.
  std::vector<std::shared_ptr<CNet_Session>> gathered_;  // route 1
  bool lastMessage_ = false;

  // Its threads run from StartSenders to StopSenders. The sessions it
  // holds are released before the I/O context is destroyed.
  SendPool pool_;
};

}  // namespace NetServer
