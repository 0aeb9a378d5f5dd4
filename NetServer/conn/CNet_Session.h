// One accepted TCP connection: reads framed messages, queues and writes
// outbound ones, and closes itself when its connection ends.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/conn/FrameQueue.h"
#include "NetServer/conn/FrameReader.h"
#include "NetServer/conn/Net_Msg.h"
#include "NetServer/conn/OutboundBudget.h"
#include "NetServer/conn/SessionOwner.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {
// A session's id: wide enough never to wrap, so a new session's id is never
// one still in use.
using SessionId = std::uint64_t;
}  // namespace NetServer

// Threads: the socket's reads, its asynchronous writes, every completion and
// Close belong to the one thread that runs the socket's I/O context (the I/O
// thread). The holder of the write start (see Send) may instead write with
// WriteNow, a non-blocking send on its own thread. The session talks to the
// server through its SessionOwner only.
//
// Lock: sendMutex_ guards the send queue and writing_. WriteNow's send and
// Close both hold it, so the socket is never closed under a send; the
// session calls nothing outside itself while holding it but its budget's
// lock-free counter and posts to its I/O context. The server core may take it inside its registry's
// lock (SessionRegistry::WithOpen, ForEachOpen).
//
// Lifetime: every pending operation holds a shared_ptr to its session, so a
// completion never runs on a destroyed session, however late it arrives.
class CNet_Session : public std::enable_shared_from_this<CNet_Session> {
 public:
  // Largest number of messages waiting in the send queue; one more pushes
  // the oldest out. The budget's client bound does the same by bytes.
  static constexpr std::size_t kMaxQueuedMessages = 1024;

  // How long the messages queued when the session is to end (FinishSending)
  // may take to go out, with the orderly end of the connection, before the
  // session resets it.
  static constexpr std::chrono::seconds kFinishLimit{5};

  // Once the session has ended its own side while its peer may still send
  // (StopReading), it closes as soon as the peer ends its side too, or has
  // sent nothing for this long.
  static constexpr std::chrono::milliseconds kLingerQuiet{250};

  // Takes ownership of a connected socket, records the peer's address and
  // makes the socket non-blocking. `owner` takes the received messages,
  // gives the read room, starts the writes and bounds what the session holds
  // for sending (see SessionOwner); it must outlive the session. Throws
  // std::system_error ("remote_endpoint") when the peer is already gone. I/O
  // thread (or before the context runs).
  CNet_Session(asio::ip::tcp::socket socket, NetServer::SessionId id, NetServer::SessionOwner& owner);
  ~CNet_Session() NETSERVER_EXCLUDES(sendMutex_);

  CNet_Session(const CNet_Session&) = delete;
  CNet_Session& operator=(const CNet_Session&) = delete;

  // Names the client (Name): by its address, or with `withPort` by its
  // address and port (ClientName). The address and port are the peer's, or
  // with `proxied` the ones a trusted balancer's header gave
  // (ProxyHandshake). Before Start and before the session is shared, on
  // the I/O thread.
  void NameClient(bool withPort, const std::string* proxied = nullptr, std::uint16_t proxiedPort = 0);

  // At a full queue (kMaxQueuedMessages, or the budget's client bound) Send
  // refuses the new message instead of dropping the oldest waiting ones.
  // Before Start and before the session is shared, on the I/O thread.
  void RefuseWhenFull(bool refuse) { refuseWhenFull_ = refuse; }

  // Starts the read chain. `early`: bytes already read from the socket (the
  // ones that followed a PROXY header), taken as the first ones read, on the
  // I/O thread after the caller's handler has returned. Call once, on the
  // I/O thread (or before the context runs).
  void Start(std::string early = std::string());

  // Goes on reading after the owner stopped it (SessionOwner::Received
  // answered 0): posts the next read to the I/O thread. Thread safe.
  void ResumeReading();

  // The server stops reading: the read chain ends as at the peer's end of
  // file (the owner hears of it through SessionOwner::ReadEnded, behind the
  // messages read before; the session stays open, and Send still queues,
  // until FinishSending), but what the peer sends from now on is read and
  // dropped, so that the close finds no unread bytes: a close with unread
  // bytes resets the connection and loses what is still on its way to the
  // peer. Does nothing once the read chain has ended. I/O thread only.
  void StopReading();

  // The host's close: StopReading, then FinishSending at once (so the limit
  // counts from now). Out of memory for the limit's timer it closes at
  // once, dropping what is queued. Call EndSends first, so that nothing is
  // queued behind. I/O thread only.
  void CloseAfterSending();

  // From now on Send refuses every message (returns false); what is queued
  // already stays and goes out. Thread safe.
  void EndSends() NETSERVER_EXCLUDES(sendMutex_);

  // True once EndSends has run. Thread safe.
  bool SendsEnded() const { return sendsEnded_.load(); }

  // Queues one message and makes sure a write is under way: when none is,
  // the caller takes the write start and hands it to the owner
  // (SessionOwner::WriteTaken).
  // Never blocks on the network. At kMaxQueuedMessages or the budget's
  // client bound the oldest waiting messages give way (counted, see
  // TakeGivenWay), or with RefuseWhenFull the new one is refused. Returns
  // true when queued; false, dropping the message, when the session is
  // closed or its sends ended (EndSends), when its full queue or the
  // owner's budget refuses what the queue would grow by, or when memory
  // cannot be had. Never throws from the queue. Thread safe.
  bool Send(std::shared_ptr<Net_Msg> msg);

  // The same for a copy of the first min(size, kMaxBodySize) bytes at
  // `body`. Thread safe.
  bool Send(const char* body, std::size_t size);

  // Records the close time, drops the waiting messages, then cancels the
  // outstanding operations and shuts down and closes the socket (under
  // sendMutex_). Never throws; may be repeated. I/O thread only (and the
  // destructor).
  //
  // The read chain ends with a Close, except at the end of file from the
  // peer (an orderly half-close) and at StopReading: reading stops and the
  // owner hears of it (SessionOwner::ReadEnded) as for any end, but the
  // session stays open, and Send still queues, until the owner calls
  // FinishSending.
  void Close() NETSERVER_EXCLUDES(sendMutex_);

  // Once nothing more will be queued, after the read chain's end: when the
  // messages already queued are written (at once when none are), or at the
  // first write error, the connection ends in order. After the peer's end
  // of file that is a Close. While the peer may still send (StopReading)
  // the session first ends its own side, then closes once the peer ends its
  // side too or has sent nothing for kLingerQuiet. What is left at `by`
  // (kFinishLimit from now when not given) is dropped and the connection
  // reset. Does nothing on a closed session or a second time. Throws
  // std::bad_alloc when the limit's timer cannot be had; the caller then
  // closes the session. I/O thread only.
  void FinishSending() NETSERVER_EXCLUDES(sendMutex_);
  void FinishSending(std::chrono::steady_clock::time_point by) NETSERVER_EXCLUDES(sendMutex_);

  // Why the session ends, for the server's counts and its log line: the
  // first reason given wins. The read chain gives kPeer (the peer's end of
  // file), kMemory (memory ran out in one of its steps) or kError when it
  // ends without one (see Failure). kHost: the host's Disconnect; kDrain:
  // the server's drain. kReplaced: a new connection of the same name took
  // its place.
  enum class EndReason : std::uint8_t {
    kNone,
    kPeer,
    kError,
    kIdle,
    kFrame,
    kSlow,
    kHost,
    kMemory,
    kReclaimed,
    kReplaced,
    kDrain
  };

  // Records `reason` unless one was recorded before; true when this one
  // was. Thread safe.
  bool SetEndReason(EndReason reason) {
    std::uint8_t none = static_cast<std::uint8_t>(EndReason::kNone);
    return endReason_.compare_exchange_strong(none, static_cast<std::uint8_t>(reason));
  }
  EndReason GetEndReason() const { return static_cast<EndReason>(endReason_.load()); }

  // What failed when the end reason is kError, for its log line: the read
  // (`error` the system's code), a frame too long, a write (`error`; the
  // read side then found the connection gone without an error of its
  // own), or another system error (`error` when it had one). Costs
  // nothing until a failure. I/O thread only, once the read chain has
  // ended.
  struct Failure {
    enum class Step : std::uint8_t { kRead, kFrameTooLong, kWrite, kOther };
    Step step = Step::kOther;
    asio::error_code error;
  };
  Failure GetFailure() const NETSERVER_EXCLUDES(sendMutex_);

  // True once Close has run. Thread safe.
  bool IsClosed() const { return closeTime_.load() != 0; }

  // 0 while open, else the seconds clock (platform::Time64) at the last
  // Close. Thread safe.
  std::int64_t CloseTime() const { return closeTime_.load(); }

  // The steady clock at the last Close (its epoch while open): what the
  // release of closed sessions goes by, whatever the calendar clock does.
  // Thread safe.
  std::chrono::steady_clock::time_point ClosedAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(closedAt_.load()));
  }

  // The id given at construction; the client's name, the key it goes by
  // everywhere (the peer's address text until NameClient); its address text
  // with the port ("127.0.0.1:50123", "[::1]:50123") and the port (host
  // byte order): the peer's, or the ones NameClient took from a header.
  // Fixed once the session has started. Thread safe.
  NetServer::SessionId Id() const { return id_; }
  const std::string& Name() const { return name_; }
  std::string Address() const;
  std::uint16_t Port() const { return port_; }

  // Number of messages waiting in the send queue. Thread safe.
  std::size_t QueuedCount() const NETSERVER_EXCLUDES(sendMutex_);

  // What waits to be sent, as last settled under the send lock: messages
  // in the queue, and bytes as the budget counts them. What the owner's
  // read gate goes by. Lock-free; thread safe.
  struct Replies {
    std::size_t messages;
    std::size_t bytes;
  };
  Replies Waiting() const { return {queuedMessages_.load(), queuedBytes_.load()}; }

  // Asks for one call of SessionOwner::RepliesDrained, on the I/O thread,
  // after the next time what waits to be sent goes down. Call before the
  // Waiting() that decides to stop reading: a drain after that call is
  // never missed. Thread safe.
  void WatchReplies() { watchReplies_.store(true); }

  // The received messages of this session that have not yet been through
  // the host's callback, as the owner counts them (0 when none). Thread
  // safe; the owner's inbox sets it.
  void SetAwaitingHost(std::size_t messages);

  // True while received messages wait for the host or are in its callback,
  // or a write to the peer is under way: the server, not the client, is
  // the one to wait for. Thread safe.
  bool Busy() const { return awaitingHost_.load() != 0 || sending_.load(); }

  // When the session last stopped being Busy (the construction before
  // that). Thread safe.
  std::chrono::steady_clock::time_point SettledAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(settledAt_.load()));
  }

  // The messages waiting in the send queue, the bytes held for sending as
  // the budget counts them, and the messages that gave way since the
  // session began. Thread safe.
  struct QueueState {
    std::size_t messages;
    std::size_t bytes;
    std::uint64_t givenWay;
  };
  QueueState SendQueueState() const NETSERVER_EXCLUDES(sendMutex_);

  // The messages that gave way since the last call that took some, for one
  // log line: taken (and then counted as told) when there are any and the
  // last ones were taken at least `gap` before `now` (the first ones at
  // once); 0 otherwise. Thread safe.
  std::uint64_t TakeGivenWay(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration gap)
      NETSERVER_EXCLUDES(sendMutex_);

  // When bytes were last read from the peer (the construction before any),
  // and when the first byte of the frame still incomplete was read (the
  // clock's epoch while there is none): what the server's idle and frame
  // timeouts go by. Time spent held back by the owner does not count:
  // both restart when the session may read again (see also Busy and
  // SettledAt). I/O thread only.
  std::chrono::steady_clock::time_point LastReadAt() const { return lastReadAt_; }
  std::chrono::steady_clock::time_point FrameBegunAt() const { return frameBegunAt_; }

  // True while the owner holds the session back (see ResumeReading). I/O
  // thread only.
  bool ReadHeld() const { return readHeld_; }

  // Whether nothing waits to be sent to the peer (nothing queued, no write
  // under way), and then in `since` when the peer last took a write (the
  // clock's epoch when it never did). Thread safe.
  bool SendIdle(std::chrono::steady_clock::time_point& since) const NETSERVER_EXCLUDES(sendMutex_);

  // True once the read chain has ended (the peer's end of file, an error or
  // a close): nothing more is read; the end is reported once the messages
  // read before it are delivered. I/O thread only.
  bool ReadEnded() const { return readEnded_; }

  // What the session holds for sending, as its budget counts it (the queue
  // and the buffer being written), and for how long its peer has taken no
  // write while something waited (zero when nothing waits).
  struct Backlog {
    std::size_t bytes;
    std::chrono::steady_clock::duration stalled;
  };
  // The backlog at `now`. Thread safe.
  Backlog SendBacklog(std::chrono::steady_clock::time_point now) const NETSERVER_EXCLUDES(sendMutex_);

  // Writes the waiting messages, if any and the session is open, with an
  // asynchronous write that goes on until the queue is empty. I/O thread
  // only; run by the holder of the write start.
  void StartWrite() NETSERVER_EXCLUDES(sendMutex_);

  // Writes the waiting messages now, as far as the socket takes them
  // without waiting. True when all went out and the write start is given
  // back; false when bytes are left, and the caller must then hand the
  // write start to the I/O thread (StartWrite goes on from where this
  // stopped). Any thread; run by the holder of the write start.
  bool WriteNow() NETSERVER_EXCLUDES(sendMutex_);

 private:
  void ReadSome();
  void ReadEarly(const std::string& early);
  void SetReadRoom(std::size_t room);
  void Arm();
  void OnReadable(const asio::error_code& ec);
  void OnRead(const asio::error_code& ec, std::size_t n, std::size_t asked);
  void Continue();
  bool ReadAvailable();
  bool Consume(const char* bytes, std::size_t n);
  void EndReadChain(bool endOfFile);
  void ReadFailed(EndReason reason);
  void NoteWriteFailedLocked(const asio::error_code& ec) NETSERVER_REQUIRES(sendMutex_);
  template <typename Step>
  void Guarded(Step&& step);

  void SendsDone() NETSERVER_EXCLUDES(sendMutex_);
  void WaitFinish(std::chrono::steady_clock::time_point at);
  void OnFinishTimer();
  void CloseSocket(bool reset) NETSERVER_EXCLUDES(sendMutex_);

  void OnRepliesDrained();
  void OnWritten(const asio::error_code& ec);
  bool QueueFrame(std::uint32_t header, const char* body, std::size_t size) NETSERVER_EXCLUDES(sendMutex_);
  bool MakeRoomLocked(std::size_t size) NETSERVER_REQUIRES(sendMutex_);
  std::size_t HeldLocked() const NETSERVER_REQUIRES(sendMutex_) { return sendQueue_.Bytes() + staging_.capacity(); }
  void SettleLocked() NETSERVER_REQUIRES(sendMutex_);
  void TellDrainedLocked() NETSERVER_REQUIRES(sendMutex_);
  bool StageLocked() NETSERVER_REQUIRES(sendMutex_);
  void EndWriteLocked() NETSERVER_REQUIRES(sendMutex_);

  asio::ip::tcp::socket socket_;
  std::string ip_;                                           // fixed once started
  std::string name_;                                         // fixed once started
  std::uint16_t port_ = 0;                                   // fixed once started
  std::atomic<std::int64_t> closeTime_{0};                   // written by Close
  std::atomic<std::chrono::steady_clock::rep> closedAt_{0};  // written by Close
  std::atomic<std::uint8_t> endReason_{0};                   // an EndReason; see SetEndReason
  mutable NetServer::Mutex sendMutex_;
  NetServer::FrameQueue sendQueue_ NETSERVER_GUARDED_BY(sendMutex_);  // encoded frames waiting to be written
  const NetServer::SessionId id_;
  NetServer::SessionOwner& owner_;
  NetServer::OutboundBudget& budget_;  // the owner's

  // Receive state, I/O thread only. A read stays armed on a small buffer of
  // the session's own (made when the peer first sends: a silent client
  // holds none where readiness can be waited for); what does not fit is
  // read into a per-thread buffer. Only an incomplete frame is kept.
  NetServer::FrameReader reader_;
  std::unique_ptr<char[]> readBuffer_;
  std::size_t readRoom_ = 0;  // what the next read may take, as the owner last said
  std::chrono::steady_clock::time_point lastReadAt_;
  std::chrono::steady_clock::time_point frameBegunAt_{};
  bool readHeld_ = false;
  bool readEnded_ = false;
  bool discarding_ = false;  // StopReading: what arrives is dropped
  bool peerEnded_ = false;   // while discarding: the peer's end of file, or an error, ended the reads
  Failure readFailure_;      // what ended the read chain with kError
  // Under sendMutex_: the first write that failed while the session was
  // open (empty when none did).
  asio::error_code writeError_ NETSERVER_GUARDED_BY(sendMutex_);

  // Under sendMutex_: true from the moment Send hands out a write start
  // until the holder has written the queue empty, so at most one write per
  // session is under way. Kept beside the send state and away from the
  // receive state, which another thread uses at the same time.
  bool writing_ NETSERVER_GUARDED_BY(sendMutex_) = false;
  // Under sendMutex_: FinishSending found a write under way; the write's
  // end goes on with the session's end (SendsDone).
  bool finishing_ NETSERVER_GUARDED_BY(sendMutex_) = false;
  // Written under sendMutex_ by EndSends, read anywhere.
  std::atomic<bool> sendsEnded_{false};
  // I/O thread: the timer of FinishSending's limit (finishBy_) and of the
  // wait for a quiet peer once the session's own side has ended
  // (lingering_).
  std::unique_ptr<asio::steady_timer> finishTimer_;
  std::chrono::steady_clock::time_point finishBy_;
  bool lingering_ = false;
  // Under sendMutex_: what budget_ counts for this session, and when its
  // peer last took a whole write (or a write began after an idle spell).
  std::size_t charged_ NETSERVER_GUARDED_BY(sendMutex_) = 0;
  std::chrono::steady_clock::time_point sendProgressAt_ NETSERVER_GUARDED_BY(sendMutex_);
  // Under sendMutex_: the messages that gave way, those of them taken for a
  // line (TakeGivenWay), and when the last ones were.
  std::uint64_t givenWay_ NETSERVER_GUARDED_BY(sendMutex_) = 0;
  std::uint64_t givenWayTaken_ NETSERVER_GUARDED_BY(sendMutex_) = 0;
  std::chrono::steady_clock::time_point givenWayTakenAt_ NETSERVER_GUARDED_BY(sendMutex_);
  bool refuseWhenFull_ = false;  // fixed once started
  // Frames being written and how much of them is out; the holder of the
  // write start only.
  // Under sendMutex_: the last StageLocked found no memory for the copy.
  bool stageFailed_ NETSERVER_GUARDED_BY(sendMutex_) = false;
  std::vector<char> staging_;
  std::size_t stagingSent_ = 0;
  bool nonBlocking_ = false;  // set at construction: WriteNow may send

  // Written under sendMutex_ by SettleLocked, read anywhere (Waiting).
  std::atomic<std::size_t> queuedMessages_{0};
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<bool> watchReplies_{false};  // see WatchReplies; cleared by the drain that calls back
  // Busy and SettledAt: sending_ mirrors writing_; awaitingHost_ is the
  // inbox's count; settledAt_ is stamped before either falls to zero.
  std::atomic<bool> sending_{false};
  std::atomic<std::size_t> awaitingHost_{0};
  std::atomic<std::chrono::steady_clock::rep> settledAt_{0};
};
