// One accepted TCP connection: reads framed messages, queues and writes
// outbound ones, and closes itself when its connection ends.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/FrameReader.h"
#include "NetServer/Net_Msg.h"

class CNet_Session;

// Runs write starts on the I/O thread. The server core collects them and
// starts all pending ones in one turn of the I/O thread.
class WriteScheduler {
 public:
  // Arranges for session->StartWrite() to run on the I/O thread. Thread safe.
  virtual void ScheduleWrite(std::shared_ptr<CNet_Session> session) = 0;

 protected:
  ~WriteScheduler() = default;
};

// Threads: the socket and every read and write completion belong to the one
// thread that runs the socket's I/O context (the I/O thread). Host threads
// only call Send, which queues under sendMutex and hands the write start to
// the I/O thread, so the socket object is never used by two threads at once.
//
// Lifetime: every pending operation holds a shared_ptr to its session, so a
// completion never runs on a destroyed session, however late it arrives.
class CNet_Session : public std::enable_shared_from_this<CNet_Session> {
 public:
  using MessageCallback = std::function<void(const std::string& ip, std::shared_ptr<Net_Msg> msg)>;
  using ClosedCallback = std::function<void(int id)>;

  // Largest number of messages waiting in the send queue; one more pushes
  // the oldest out.
  static constexpr std::size_t kMaxQueuedMessages = 1024;

  // Takes ownership of a connected socket and records the peer's address.
  // Throws std::system_error ("remote_endpoint") when the peer is already
  // gone. I/O thread (or before the context runs).
  CNet_Session(asio::ip::tcp::socket socket, MessageCallback messageCallback);
  ~CNet_Session();

  CNet_Session(const CNet_Session&) = delete;
  CNet_Session& operator=(const CNet_Session&) = delete;

  // Starts the read chain. Call once, after id and closedCallback are set,
  // on the I/O thread (or before the context runs).
  void Start();

  // Queues one message and makes sure a write is under way. Never blocks on
  // the network. Drops the message when the session is closed. Thread safe.
  void Send(std::shared_ptr<Net_Msg> msg);

  // Records the close time, then shuts down and closes the socket, which
  // cancels the outstanding operations. Never throws; may be repeated.
  // I/O thread only (and the destructor).
  void Close();

  // True once Close has run. Thread safe.
  bool IsClosed() const { return closeTime.load() != 0; }

  // Number of messages waiting in the send queue. Thread safe.
  std::size_t QueuedCount() const;

  // Writes the waiting messages, if any and the session is open. I/O thread
  // only; reached through the write scheduler or a post from Send.
  void StartWrite();

  asio::ip::tcp::socket socket;
  std::string ip;                                  // peer address text, fixed at construction
  std::uint16_t port = 0;                          // peer port, host byte order
  std::atomic<std::int64_t> closeTime{0};          // 0 while open, else seconds of the last Close
  std::deque<std::shared_ptr<Net_Msg>> sendQueue;  // guarded by sendMutex
  mutable std::mutex sendMutex;
  int id = 0;                     // set by the server right after construction
  ClosedCallback closedCallback;  // set by the server right after construction
  MessageCallback messageCallback;
  WriteScheduler* writeScheduler = nullptr;  // null: Send posts to the I/O context itself

 private:
  void ReadSome();
  void OnRead(const asio::error_code& ec, std::size_t n);
  bool DrainSocket();
  bool Consume(const char* bytes, std::size_t n);
  bool Deliver(const char* body, std::uint32_t length);
  void EndReadChain();

  void OnWritten(const asio::error_code& ec);

  // Receive state, I/O thread only. The small buffer is what a pending read
  // of an idle session holds; bursts continue in a larger per-thread one.
  std::array<char, 4096> readBuffer_;
  FrameReader reader_;

  // Send state: writing_ is guarded by sendMutex and is true from the
  // moment a write start is handed to the I/O thread until its write
  // completes, so at most one write per session is outstanding.
  bool writing_ = false;
  std::vector<char> staging_;  // frames of the outstanding write, I/O thread only
};
