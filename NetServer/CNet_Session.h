// One accepted TCP connection: reads framed messages, queues and writes
// outbound ones, and closes itself when its connection ends.
#pragma once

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

  asio::ip::tcp::socket socket;
  std::string ip;                                  // peer address text, fixed at construction
  std::uint16_t port = 0;                          // peer port, host byte order
  std::atomic<std::int64_t> closeTime{0};          // 0 while open, else seconds of the last Close
  std::deque<std::shared_ptr<Net_Msg>> sendQueue;  // guarded by sendMutex
  mutable std::mutex sendMutex;
  int id = 0;                     // set by the server right after construction
  ClosedCallback closedCallback;  // set by the server right after construction
  MessageCallback messageCallback;

 private:
  void WaitReadable();
  void OnReadable(const asio::error_code& ec);
  bool Deliver(const char* body, std::uint32_t length);
  void EndReadChain();

  void StartWrite();
  void OnWritten(const asio::error_code& ec);

  // Receive state, I/O thread only.
  FrameReader reader_;

  // Send state: writing_ is guarded by sendMutex and is true from the
  // moment a write start is handed to the I/O thread until its write
  // completes, so at most one write per session is outstanding.
  bool writing_ = false;
  std::vector<char> staging_;  // frames of the outstanding write, I/O thread only
};
