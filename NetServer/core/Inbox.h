// Received messages on their way from the I/O thread to the dispatch
// thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "NetServer/conn/ReceivedFrames.h"
#include "NetServer/core/InboundLedger.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

// One producer (the I/O thread) and one consumer (the dispatch thread).
// Each session's messages wait in a queue of their own, in arrival order,
// followed by the session's end once its read chain has ended. The
// consumer takes them in turns: up to `perTurn` messages from each session
// that has something, then the next round. One Take hands out at most one
// turn of each session, and at most kTakeTurns turns; a session served by
// it that has more is listed again at the next Take, behind the sessions
// that queued meanwhile. So a message waits for at most one turn of every
// other session with messages waiting, a single flooding one too. The messages of one
// read are cut out first and queued together under one lock, as one
// block, and the same lock answers with the session's next read room.
// Every block counts against its session's share, and every message
// against its message count, until the consumer reports it delivered; a
// session over its share stops reading until it has been drained
// (InboundLimits.h).
//
// Lock: mutex_ guards the queues, the turns, the ledger and the flags
// below; nothing else is called while it is held except posting to the I/O
// context.
class Inbox final {
 private:
  struct Block;

 public:
  // One Take hands out at most this many turns, each of a different
  // session (the sessions' ends not counted).
  static constexpr std::size_t kTakeTurns = 16;

  // What one Take handed out: messages, and session ends, in the order the
  // dispatch thread passes them on. Bodies are followed by a zero byte (so
  // they can be read as text) and stay valid until Delivered has counted
  // them, or Clear. Not thread safe: the dispatch thread owns it.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    bool Empty() const { return entries_.empty(); }
    std::size_t Size() const { return entries_.size(); }

    // The i-th entry: its session, and for a message the sender's IP
    // text, the body (never null) and its length.
    SessionId From(std::size_t i) const { return entries_[i].id; }
    const std::string& Ip(std::size_t i) const { return entries_[i].ip; }
    const char* Body(std::size_t i) const { return entries_[i].body; }
    std::uint32_t Length(std::size_t i) const { return entries_[i].length; }

    // True when the i-th entry is its session's end: every message of that
    // session came before it.
    bool IsEnd(std::size_t i) const { return entries_[i].body == nullptr; }

    // True when more was queued than this batch took: its last message is
    // not the last one at hand.
    bool More() const { return more_; }

    // Forgets every entry and frees the blocks it holds.
    void Clear() NETSERVER_EXCLUDES(mutex_);

   private:
    friend class Inbox;
    struct Entry {
      std::string ip;
      SessionId id;
      const char* body;  // null for a session's end
      std::uint32_t length;
      std::size_t lastOf;  // index in blocks_ of the block this is the last message of, or kNone
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<Block>> blocks_;  // blocks whose last message is here
    bool more_ = false;
  };

  // Wake-ups of the consumer are posted to `io`, which must outlive every
  // Queue and End.
  explicit Inbox(asio::io_context& io);
  ~Inbox();

  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues a copy of the messages of one read of `session` (`frames`) as
  // one block, counts it, and returns the bytes the session may
  // read next, as ReadRoom. A consumer asleep on an empty inbox is woken
  // once, after the I/O thread has run the other completions that are ready
  // now, so that one wake-up carries all of their messages. I/O thread.
  std::size_t Queue(CNet_Session& session, const ReceivedFrames& frames) NETSERVER_EXCLUDES(mutex_);

  // The bytes `session` may read now (see SessionOwner::Received); a
  // session that gets 0 is parked here until Delivered has drained it (and
  // all sessions together) to the low marks. I/O thread.
  std::size_t ReadRoom(CNet_Session& session) NETSERVER_EXCLUDES(mutex_);

  // Queues the end of session `id` behind its messages (Batch::IsEnd).
  // I/O thread only.
  void End(SessionId id) NETSERVER_EXCLUDES(mutex_);

  // Waits until something is queued or the inbox is closed. Moves one turn
  // of up to `perTurn` (at least 1) consecutive messages of each of up to
  // kTakeTurns sessions, in turn order, and the ends that follow them into
  // `batch` (empty on entry) and returns true; beside more than kTakeTurns
  // sessions with messages waiting a turn is up to kTakeTurns * perTurn /
  // their number (at least 1), so that a round of turns stays about as long
  // as kTakeTurns turns of `perTurn`. Returns
  // false once Close has run. An empty inbox is slept on; the I/O thread
  // wakes the consumer once its turn that queued something is over, so
  // that one wake-up carries all of that turn's messages. Dispatch thread
  // only.
  bool Take(Batch& batch, std::size_t perTurn = 1) NETSERVER_EXCLUDES(mutex_);

  // About the last Take: whether it slept for the batch, and the processor
  // of the thread that last woke the consumer (-1 when unknown). Dispatch
  // thread only.
  bool Slept() const { return slept_; }
  int WokenOn() const { return wokenOn_; }

  // Counts entries [from, to) of `batch` as delivered, tells their
  // sessions how many of their messages still wait for the host
  // (CNet_Session::SetAwaitingHost), frees the blocks whose last message is
  // among them, then resumes the parked sessions that may read again
  // (outside the lock). Dispatch thread.
  void Delivered(Batch& batch, std::size_t from, std::size_t to) NETSERVER_EXCLUDES(mutex_);

  // The replies waiting for a parked `session` went down: true when it may
  // read again, and it is then no longer parked (see
  // SessionOwner::RepliesDrained). I/O thread.
  bool RepliesDrained(CNet_Session& session) NETSERVER_EXCLUDES(mutex_);

  // Resumes the parked sessions that may read again, as Delivered does,
  // and wakes a sleeping consumer while something is listed: what a resume
  // or a wake-up lost for want of memory (here, in Delivered, in Queue, or
  // in a session's call of the owner after its replies drained) is made up
  // by the next call. Throws std::bad_alloc, leaving the sessions not resumed
  // parked. Any thread.
  void ResumeParked() NETSERVER_EXCLUDES(mutex_);

  // Bytes counted against the bound of all sessions (InboundLimits.h).
  // Thread safe.
  std::size_t Charged() NETSERVER_EXCLUDES(mutex_);

  // Ends Take's waiting, now and for good. Thread safe.
  void Close() NETSERVER_EXCLUDES(mutex_);

  // Drops every queued message and end and every count. Thread safe, but
  // not while the I/O thread may still add.
  void Clear() NETSERVER_EXCLUDES(mutex_);

 private:
  // The messages of one read: records of a 4-byte length (host order), the
  // body and a zero byte, back to back right behind the block itself, in
  // one allocation of their size (Make).
  struct Block {
    static std::unique_ptr<Block> Make(const ReceivedFrames& frames);
    static void operator delete(void* p) { ::operator delete(p); }
    char* Records() { return reinterpret_cast<char*>(this + 1); }
    std::size_t Cost() const { return sizeof(Block) + size + kInboundBlockCost; }

    std::size_t size = 0;          // bytes of records
    std::size_t count = 0;         // messages in it
    std::size_t next = 0;          // offset of the first one not taken
    std::size_t taken = 0;         // messages taken
    std::unique_ptr<Block> later;  // the session's next block
  };

  // One session's blocks not yet taken whole, oldest first, and what the
  // ledger counts for it.
  struct Messages {
    std::string ip;
    std::weak_ptr<CNet_Session> session;  // told how many of its messages wait for the host
    std::unique_ptr<Block> first;
    Block* last = nullptr;
    InboundLedger::Share share;
    bool ended = false;   // its end follows the last block
    bool inTurn = false;  // listed in turns_ or served_
    Messages() = default;
    ~Messages();  // frees the blocks one after the other, not recursively
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
  };

  void ListLocked(SessionId id, Messages& queue) NETSERVER_REQUIRES(mutex_);
  void WakeLocked() NETSERVER_REQUIRES(mutex_);
  std::size_t RoomLocked(CNet_Session& session, const InboundLedger::Share& share) NETSERVER_REQUIRES(mutex_);
  bool TakeOneLocked(SessionId id, Messages& queue, Batch& batch) NETSERVER_REQUIRES(mutex_);
  void Wake() NETSERVER_EXCLUDES(mutex_);
  void TakeResumableLocked(std::vector<std::shared_ptr<CNet_Session>>& resumable) NETSERVER_REQUIRES(mutex_);
  void Resume(std::vector<std::shared_ptr<CNet_Session>>& resumable) NETSERVER_EXCLUDES(mutex_);

  asio::io_context& io_;

  Mutex mutex_;
  std::condition_variable cond_;
  // Sessions that have queued something and not yet ended.
  std::unordered_map<SessionId, Messages> queues_ NETSERVER_GUARDED_BY(mutex_);
  std::deque<SessionId> turns_ NETSERVER_GUARDED_BY(mutex_);  // the sessions with something to take, in turn
  // Sessions served by the last Take that have more, in turn; listed again
  // by the next Take behind turns_.
  std::deque<SessionId> served_ NETSERVER_GUARDED_BY(mutex_);
  InboundLedger ledger_ NETSERVER_GUARDED_BY(mutex_);
  bool closed_ NETSERVER_GUARDED_BY(mutex_) = false;
  bool takerWaiting_ NETSERVER_GUARDED_BY(mutex_) = false;  // the consumer sleeps on cond_
  bool wakePosted_ NETSERVER_GUARDED_BY(mutex_) = false;    // a wake-up of it is on its way
  int wakerProcessor_ NETSERVER_GUARDED_BY(mutex_) = -1;    // where the last Wake that notified ran
  // The dispatch thread's own: what Slept and WokenOn tell.
  bool slept_ = false;
  int wokenOn_ = -1;
};

}  // namespace NetServer
