// One accepted TCP connection: reads framed messages, queues and writes
// outbound ones, and closes itself when its connection ends.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/conn/FrameQueue.h"
#include "NetServer/conn/FrameReader.h"
#include "NetServer/conn/Net_Msg.h"

class CNet_Session;

// Runs write starts. The server core collects them: those handed over on
// its dispatch thread are written after the receive callbacks, by that
// thread or by the core's send threads; the others start together in one
// turn of the I/O thread.
class WriteScheduler {
 public:
  // Arranges for session->WriteNow() or session->StartWrite() to run.
  // Thread safe.
  virtual void ScheduleWrite(std::shared_ptr<CNet_Session> session) = 0;

 protected:
  ~WriteScheduler() = default;
};

// Threads: the socket's reads, its asynchronous writes, every completion and
// Close belong to the one thread that runs the socket's I/O context (the I/O
// thread). The holder of the write start (see Send) may instead write with
// WriteNow, a non-blocking send on its own thread; that send and Close both
// hold sendMutex, so the socket is never closed under it, and it never
// overlaps an asynchronous write, which only the holder starts.
//
// Lifetime: every pending operation holds a shared_ptr to its session, so a
// completion never runs on a destroyed session, however late it arrives.
class CNet_Session : public std::enable_shared_from_this<CNet_Session> {
 public:
  // One received message: the session's IP text and the body, valid only
  // during the call (the receiver copies what it keeps).
  using MessageCallback = std::function<void(const std::string& ip, const char* body, std::uint32_t length)>;
  using ClosedCallback = std::function<void(int id)>;

  // Largest number of messages waiting in the send queue; one more pushes
  // the oldest out.
  static constexpr std::size_t kMaxQueuedMessages = 1024;

  // Takes ownership of a connected socket, records the peer's address and
  // makes the socket non-blocking. Throws std::system_error
  // ("remote_endpoint") when the peer is already gone. I/O thread (or
  // before the context runs).
  CNet_Session(asio::ip::tcp::socket socket, MessageCallback messageCallback);
  ~CNet_Session();

  CNet_Session(const CNet_Session&) = delete;
  CNet_Session& operator=(const CNet_Session&) = delete;

  // Starts the read chain. Call once, after id and closedCallback are set,
  // on the I/O thread (or before the context runs).
  void Start();

  // Queues one message and makes sure a write is under way: when none is,
  // the caller takes the write start and hands it to the write scheduler
  // (without one, posts StartWrite to the I/O context). Never blocks on the
  // network. Drops the message when the session is closed. Thread safe.
  void Send(std::shared_ptr<Net_Msg> msg);

  // The same for a copy of the first min(size, kMaxBodySize) bytes at
  // `body`. Thread safe.
  void Send(const char* body, std::size_t size);

  // Records the close time, then shuts down and closes the socket (under
  // sendMutex), which cancels the outstanding operations. Never throws; may
  // be repeated. I/O thread only (and the destructor).
  void Close();

  // True once Close has run. Thread safe.
  bool IsClosed() const { return closeTime.load() != 0; }

  // Number of messages waiting in the send queue. Thread safe.
  std::size_t QueuedCount() const;

  // Writes the waiting messages, if any and the session is open, with an
  // asynchronous write that goes on until the queue is empty. I/O thread
  // only; run by the holder of the write start.
  void StartWrite();

  // Writes the waiting messages now, as far as the socket takes them
  // without waiting. True when all went out and the write start is given
  // back; false when bytes are left, and the caller must then hand the
  // write start to the I/O thread (StartWrite goes on from where this
  // stopped). Any thread; run by the holder of the write start.
  bool WriteNow();

  asio::ip::tcp::socket socket;
  std::string ip;                          // peer address text, fixed at construction
  std::uint16_t port = 0;                  // peer port, host byte order
  std::atomic<std::int64_t> closeTime{0};  // 0 while open, else seconds of the last Close
  FrameQueue sendQueue;                    // encoded frames waiting to be written; guarded by sendMutex
  mutable std::mutex sendMutex;
  int id = 0;                     // set by the server right after construction
  ClosedCallback closedCallback;  // set by the server right after construction
  MessageCallback messageCallback;
  WriteScheduler* writeScheduler = nullptr;  // null: Send posts to the I/O context itself

 private:
  void ReadSome();
#if defined(ASIO_HAS_IOCP)
  void OnRead(const asio::error_code& ec, std::size_t n);
#else
  void OnReadable(const asio::error_code& ec);
#endif
  bool ReadAvailable();
  bool Consume(const char* bytes, std::size_t n);
  bool Deliver(const char* body, std::uint32_t length);
  void EndReadChain();

  void OnWritten(const asio::error_code& ec);
  void QueueFrame(std::uint32_t header, const char* body, std::size_t size);
  void GatherLocked();
  void ReleaseStaging();

  // Receive state, I/O thread only: bytes are read into a per-thread buffer
  // once the socket is readable; only an incomplete frame is kept here.
  // Completion-based sockets read into a small buffer of their own first.
  FrameReader reader_;
#if defined(ASIO_HAS_IOCP)
  std::array<char, 4096> readBuffer_;
#endif

  // Send state: writing_ is guarded by sendMutex and is true from the
  // moment Send hands out a write start until the holder has written the
  // queue empty, so at most one write per session is under way.
  bool writing_ = false;
  // Frames being written and how much of them is out; the holder of the
  // write start only.
  std::vector<char> staging_;
  std::size_t stagingSent_ = 0;
  bool nonBlocking_ = false;  // set at construction: WriteNow may send
};
