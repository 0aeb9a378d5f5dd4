// What a session needs of the server that owns it: where its received
// messages go, how much it may read, who starts its writes, and what bounds
// what it holds for sending.
#pragma once

#include <cstddef>
#include <memory>

#include "NetServer/conn/OutboundBudget.h"
#include "NetServer/conn/ReceivedFrames.h"

class CNet_Session;

namespace NetServer {

// The server core implements it; tests implement it to watch a session.
class SessionOwner {
 public:
  // The largest read a session makes.
  static constexpr std::size_t kMaxRead = 64 * 1024;

  // Where the session cuts its complete frames: one per I/O thread, filled
  // by one read and emptied by Received. I/O thread.
  virtual ReceivedFrames& Cut() = 0;

  // Takes the messages that one read of `session` cut into Cut() (never
  // empty) and answers with the bytes the session may read next: never
  // fewer than one whole frame nor more than kMaxRead; 0 when it must stop
  // reading, and session.ResumeReading() is then called once it may go on
  // (on another thread; the owner keeps a reference to a session it
  // stopped). I/O thread.
  virtual std::size_t Received(CNet_Session& session) = 0;

  // The bytes `session` may read now, as Received answers, for its first
  // read and the one after ResumeReading. I/O thread.
  virtual std::size_t ReadRoom(CNet_Session& session) = 0;

  // The replies waiting for `session` went down while it watched them
  // (CNet_Session::WatchReplies): true when a session the owner stopped may
  // read again, and the owner has then forgotten it; the session reads on
  // at once. False when it was not stopped, or still has to wait. I/O
  // thread.
  virtual bool RepliesDrained(CNet_Session& session) = 0;

  // The read chain of `session` has ended (the peer's end of file, an
  // error, a close, or StopReading): nothing more is read. At the end of
  // file and after StopReading the owner calls FinishSending once nothing
  // more will be queued. Frames still in Cut()
  // were cut by a read whose step failed (out of memory) and never reached
  // Received; the session drops them after this returns. Must not throw.
  // I/O thread.
  virtual void ReadEnded(CNet_Session& session) = 0;

  // `session` took its write start (see CNet_Session::Send): the owner has
  // session->WriteNow() or session->StartWrite() run. Thread safe; never
  // blocks on the network.
  virtual void WriteTaken(std::shared_ptr<CNet_Session> session) = 0;

  // Bounds and counts what the owner's sessions hold for sending; outlives
  // them. Thread safe.
  virtual OutboundBudget& Outbound() = 0;

 protected:
  ~SessionOwner() = default;
};

}  // namespace NetServer
