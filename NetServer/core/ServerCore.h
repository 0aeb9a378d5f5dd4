// The server behind one CNetServer: the I/O context, the listening socket,
// the registry of connected sessions, the inbox of received messages, the
// retired sessions, three worker threads and the UDP broadcaster.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/core/InboxBatch.h"
#include "NetServer/core/SendPool.h"
#include "NetServer/core/UdpTool.h"

namespace NetServer {

// Threads:
//  - host threads call the public operations;
//  - the I/O thread runs the I/O context: every accept, read and write
//    completion, the connect and disconnect slots. The acceptor and every
//    session socket are used only there (or before the thread exists and
//    after it has been joined);
//  - the dispatch thread calls the receive slot for every received message;
//    the replies queued from inside it are sent (a non-blocking send under
//    the session's sendMutex, see CNet_Session) by the send pool's threads,
//    or by the dispatch thread itself for the last message at hand;
//  - the reaper thread releases closed sessions more than 3 s after close.
// Locks: sessionMutex (registry), inboxMutex (inbox), retiredMutex (retired
// list), writeMutex (pending write starts), udpMutex (broadcaster). No thread
// holds two of them at once.
class ServerCore final : private WriteScheduler {
 public:
  using ConnSlot = std::function<void(const std::string& ip)>;
  using RecvSlot = std::function<void(const std::string& ip, const char* data, int len)>;

  // Seconds a closed session is kept before it is released: it goes once
  // the seconds clock exceeds its close time by more than this.
  static constexpr std::int64_t kRetireSeconds = 3;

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
  bool IsStarted() const { return started; }

  // True once Stop has begun. Thread safe.
  bool IsStopped() const { return stopFlag.load(); }

  // The port the listening socket is bound to (0 after Stop). Host thread.
  unsigned short LocalPort() const { return localPort; }

  // Why the last construction, StartAccept or InitUdp failed; empty when it
  // succeeded. The public object records its own refusals here too. Host
  // thread.
  const std::string& LastError() const { return lastError; }
  void SetLastError(std::string text) { lastError = std::move(text); }

  // Sizes of the registry and of the retired list, for diagnostics and
  // tests. Thread safe.
  std::size_t SessionCount() const;
  int LastSessionId() const { return lastSessionId.load(); }
  std::size_t RetiredCount() const;

  // True on one of the core's own threads (inside a slot). Thread safe.
  bool OnCoreThread() const;

  // Bookkeeping of the public objects that share this core: how many refer
  // to it, and which one the slots call into.
  std::atomic<int> handleCount{1};
  std::atomic<const void*> boundOwner{nullptr};

  // Host callback slots. Set them before StartAccept; they are not replaced
  // while the core runs.
  ConnSlot connFunc;
  ConnSlot disConnFunc;
  RecvSlot recvFunc;

 private:
  void AcceptNext();
  void OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void RetryAcceptLater();
  void TakeWaitingSynchronously();
  void Register(asio::ip::tcp::socket socket);
  void Enqueue(const std::string& ip, const char* body, std::uint32_t length);
  void OnSessionClosed(int id);
  void Retire(std::shared_ptr<CNet_Session> session);
  void ScheduleWrite(std::shared_ptr<CNet_Session> session) override;
  void ScheduleIoWrite(std::shared_ptr<CNet_Session> session);
  void FlushWrites();
  void FlushDispatchWrites(bool here);

  void IoLoop();
  void DispatchLoop();
  void ReaperLoop();
  void ThreadExit();

  void JoinOthers();
  void Teardown();

  // Declared first so that it is destroyed last: every socket and timer
  // below lives on it.
  std::unique_ptr<asio::io_context> ioContext;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // I/O thread once started
  std::unique_ptr<asio::steady_timer> acceptRetry;    // I/O thread once started
  unsigned short localPort = 0;
  std::string lastError;  // host thread

  std::mutex udpMutex;  // serialises InitUdp, UdpBroadcast and Stop's close
  std::shared_ptr<UdpTool> udpTool;

  std::atomic<bool> stopFlag{false};
  bool started = false;  // host thread only

  mutable std::mutex sessionMutex;
  std::map<int, std::shared_ptr<CNet_Session>> sessions;                // by id
  std::unordered_map<std::string, std::shared_ptr<CNet_Session>> byIp;  // same sessions, by IP text
  std::atomic<int> lastSessionId{0};

  mutable std::mutex retiredMutex;
  std::condition_variable retiredCond;
  std::list<std::shared_ptr<CNet_Session>> retired;

  std::mutex inboxMutex;
  std::condition_variable inboxCond;
  InboxBatch inbox;
  bool dispatchWaiting = false;  // guarded by inboxMutex: the dispatch thread sleeps
  bool wakePosted = false;       // guarded by inboxMutex: a wake-up of it is on its way

  // Sessions with messages to write, started together on the I/O thread.
  std::mutex writeMutex;
  std::vector<std::shared_ptr<CNet_Session>> pendingWrites;
  bool flushPosted = false;

  // Write starts taken during receive callbacks, sent after them by the
  // send pool or by the dispatch thread itself. Dispatch thread only.
  std::vector<std::shared_ptr<CNet_Session>> dispatchWrites;
  bool dispatchLast = false;           // the receive slot runs for the last message of its batch
  std::unique_ptr<SendPool> sendPool;  // its threads run from StartThreads to Stop

  std::shared_ptr<std::thread> dispatchThread;
  std::shared_ptr<std::thread> ioThread;
  std::shared_ptr<std::thread> reaperThread;

  // Set when Stop ran on one of the core's own threads: that thread
  // finishes the teardown when it ends and then signals exitDone.
  std::atomic<std::thread::id> selfStopper{std::thread::id()};
  std::mutex exitMutex;
  std::condition_variable exitCond;
  bool exitDone = false;
};

}  // namespace NetServer
