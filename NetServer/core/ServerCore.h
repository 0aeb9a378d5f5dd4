// The server behind one CNetServer: the I/O context, the listening socket
// and the accept chain, the core's three threads and their start and stop,
// wired to the registry, inbox, outbox, reaper and UDP channel.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "NetServer/core/Inbox.h"
#include "NetServer/core/Outbox.h"
#include "NetServer/core/Reaper.h"
#include "NetServer/core/SessionRegistry.h"
#include "NetServer/core/UdpChannel.h"

namespace NetServer {

// Threads:
//  - host threads call the public operations;
//  - the I/O thread runs the I/O context: every accept, read and write
//    completion, the connect and disconnect slots. The acceptor and every
//    session socket are used only there (or before the thread exists and
//    after it has been joined);
//  - the dispatch thread calls the receive slot for every received message
//    (see Inbox); the replies written from inside it are sent as Outbox
//    describes;
//  - the reaper thread releases closed sessions (see Reaper).
// Each lock belongs to one of the parts and is described there; the core's
// own, exitMutex_, only hands the end of a self-stopped core to its
// destructor.
class ServerCore final {
 public:
  // The host callback slots, one per event: a client registered, a
  // registered client's connection ended, a message arrived.
  struct Slots {
    std::function<void(const std::string& ip)> conn;
    std::function<void(const std::string& ip)> disConn;
    std::function<void(const std::string& ip, const char* data, int len)> recv;
  };

  // Opens, binds (with address reuse) and listens on `ip`:`port` (IPv4 text
  // only; the port modulo 65536, 0 for a system-chosen one). Throws
  // std::system_error on failure. Nothing is accepted before Start.
  ServerCore(const std::string& ip, int port);

  // A core that could not open its listening socket: it keeps `openError` as
  // its last error, listens on nothing and never starts.
  explicit ServerCore(std::string openError);

  // Runs Stop, then releases everything. Must not run on one of the core's
  // own threads.
  ~ServerCore();

  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Sets the slots. Host thread, before StartAccept: they are not replaced
  // while the core runs (its threads read them without a lock).
  void SetSlots(Slots slots);

  // Starts the accept chain. Returns -1 and starts nothing when a slot is
  // empty, when the core was already started or stopped, or when it has no
  // listening socket; 0 once the first accept is pending. Host thread; not
  // concurrently with Stop.
  int StartAccept();

  // Starts the I/O, reaper and dispatch threads, after StartAccept returned
  // 0. Throws std::system_error when a thread cannot be created. Host thread.
  void StartThreads();

  // Ends accepting and all three threads, closes every socket and drops
  // undelivered messages; no disconnect slot is called. Final: a later call
  // returns at once. Blocks until a slot call in progress has returned.
  // May be called from a slot (a core thread): that thread's own end is
  // then completed as soon as the slot returns. Thread safe.
  void Stop();

  // Queues the first min(len, 8192) bytes at `data` as one message to the
  // registered client whose IP text is exactly `ip`. Returns 0 when handed
  // to the session, -1 for an unknown or closing client, a negative len, a
  // null data with a positive len, or a stopped core. Thread safe; may be
  // called from inside any slot.
  int Write(const std::string& ip, const char* data, int len);

  // Creates a UDP broadcaster aimed at `port`, replacing the current one.
  // Returns 0, or -1 when the socket cannot be set up (the previous
  // broadcaster stays) or the core is stopped. Thread safe.
  int InitUdp(unsigned short port);

  // Sends `s` as one broadcast datagram. Returns -1 without a broadcaster,
  // after Stop, or when sending fails; 0 when sent. Thread safe.
  int UdpBroadcast(const std::string& s);

  // True once StartAccept has succeeded. Host thread.
  bool IsStarted() const { return started_; }

  // True once Stop has begun. Thread safe.
  bool IsStopped() const { return stopFlag_.load(); }

  // The port the listening socket is bound to (0 after Stop). Host thread.
  unsigned short LocalPort() const { return localPort_; }

  // Why the last construction, StartAccept or InitUdp failed; empty when it
  // succeeded. The public object records its own refusals here too. Host
  // thread.
  const std::string& LastError() const { return lastError_; }
  void SetLastError(std::string text) { lastError_ = std::move(text); }

  // Sizes of the registry and of the retired list, and the id given to the
  // latest session, for diagnostics and tests. Thread safe.
  std::size_t SessionCount() const { return registry_.Count(); }
  std::size_t RetiredCount() const { return reaper_.Count(); }
  SessionId LastSessionId() const { return lastSessionId_.load(); }

  // True on one of the core's own threads (inside a slot). Thread safe.
  bool OnCoreThread() const;

  // Bookkeeping of the public objects that share this core. AddHandle
  // counts one more; DropHandle one less and returns true for the last.
  // Thread safe.
  void AddHandle() { handleCount_.fetch_add(1); }
  bool DropHandle() { return handleCount_.fetch_sub(1) == 1; }

  // The public object the slots call into (null before one is bound).
  // Thread safe; BindOwner on the host thread, before StartAccept.
  const void* Owner() const { return owner_.load(); }
  void BindOwner(const void* owner) { owner_.store(owner); }

 private:
  void AcceptNext();
  void OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void RetryAcceptLater();
  void TakeWaitingSynchronously();
  void Register(asio::ip::tcp::socket socket);
  void OnSessionClosed(SessionId id);

  void IoLoop();
  void DispatchLoop();
  void ReaperLoop();
  void ThreadExit();

  void JoinOthers();
  void Teardown();

  // Declared first so that it is destroyed last: every socket and timer
  // below lives on it. Teardown destroys it early, once no thread uses it.
  std::unique_ptr<asio::io_context> ioContext_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;  // I/O thread once started
  std::unique_ptr<asio::steady_timer> acceptRetry_;    // I/O thread once started
  unsigned short localPort_ = 0;
  std::string lastError_;  // host thread

  Slots slots_;  // set on the host thread before StartAccept
  std::atomic<bool> stopFlag_{false};
  bool started_ = false;                     // host thread only
  std::atomic<SessionId> lastSessionId_{0};  // written on the I/O thread only

  SessionRegistry registry_;
  Inbox inbox_;
  Outbox outbox_;
  Reaper reaper_;
  UdpChannel udp_;

  std::shared_ptr<std::thread> dispatchThread_;
  std::shared_ptr<std::thread> ioThread_;
  std::shared_ptr<std::thread> reaperThread_;

  // Set when Stop ran on one of the core's own threads: that thread
  // finishes the teardown when it ends and then signals exitDone_.
  std::atomic<std::thread::id> selfStopper_{std::thread::id()};
  std::mutex exitMutex_;
  std::condition_variable exitCond_;
  bool exitDone_ = false;  // under exitMutex_

  std::atomic<int> handleCount_{1};
  std::atomic<const void*> owner_{nullptr};
};

}  // namespace NetServer
