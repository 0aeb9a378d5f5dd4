// The server behind one CNetServer once it starts: the I/O context and the
// acceptor, wired to the parts that do the work: Intake and Admission (a
// connection's way to being a client), the registry, the inbox and the
// Dispatcher (received messages to the host), the Outbox (who writes a
// socket), SessionEnds and the reaper, the OutboundWatch, the Drainer,
// CoreThreads (the threads and the stop paths) and the UDP channel.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "NetServer/conn/OutboundBudget.h"
#include "NetServer/conn/ReceivedFrames.h"
#include "NetServer/conn/SessionOwner.h"
#include "NetServer/core/Acceptor.h"
#include "NetServer/core/Admission.h"
#include "NetServer/core/Callbacks.h"
#include "NetServer/core/ClientLimits.h"
#include "NetServer/core/CoreSetup.h"
#include "NetServer/core/CoreThreads.h"
#include "NetServer/core/DescriptorWatch.h"
#include "NetServer/core/Dispatcher.h"
#include "NetServer/core/DrainWatch.h"
#include "NetServer/core/Drainer.h"
#include "NetServer/core/Inbox.h"
#include "NetServer/core/Intake.h"
#include "NetServer/core/Lifecycle.h"
#include "NetServer/core/OutboundWatch.h"
#include "NetServer/core/Outbox.h"
#include "NetServer/core/PendingEnds.h"
#include "NetServer/core/Reaper.h"
#include "NetServer/core/ServerOptions.h"
#include "NetServer/core/ServerStats.h"
#include "NetServer/core/SessionEnds.h"
#include "NetServer/core/SessionRegistry.h"
#include "NetServer/core/UdpChannel.h"

namespace NetServer {

// Threads:
//  - host threads call the public operations;
//  - the I/O thread runs the I/O context: every accept, read and write
//    completion, the connect and disconnect callbacks. The acceptor and
//    every session socket are used only there (or before the thread exists
//    and after it has been joined);
//  - the dispatch thread calls the receive callback for every received message
//    (see Dispatcher); the replies written from inside it are sent as Outbox
//    describes;
//  - the reaper thread releases closed sessions (see Reaper).
// The I/O thread also watches the outbound total (see OutboundWatch).
// Each lock belongs to one of the parts and is described there; Lifecycle
// holds the one that the start and the stop of the threads need, and says
// which thread completes a stop; CoreThreads runs the threads and the stop
// paths, and frees the core where the stop completes.
//
// Built whole from a CoreSetup (listener, settings, callbacks); Start then
// starts accepting and the threads, Stop ends them, and Release (the
// deleter of the public object's shared pointer) stops and frees it.
class ServerCore final : private AcceptSink,
                         private SessionOwner,
                         private Admission::Sink,
                         private Dispatcher::Sink,
                         private CoreThreads::Owner {
 public:
  // Takes everything from `setup`: its I/O context with the listener and
  // the broadcaster on it (which the two share from now on), its settings,
  // callbacks and last error; `setup` is left closed, refusing every
  // change. Throws std::bad_alloc only
  // before it has taken anything. Nothing is accepted before Start. Waits
  // on no thread. Host thread.
  explicit ServerCore(CoreSetup& setup);

  // Runs Stop, then releases everything. Only on a thread that can wait for
  // the core's threads: not one of them, not inside the system loader
  // (Release is for those).
  ~ServerCore();

  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // The settings the core runs with (see CoreSetup). Thread safe.
  const ServerOptions& Options() const { return options_; }

  // Starts accepting and the I/O, reaper and dispatch threads (and the
  // senders). Returns 0, or -1 with a reason in LastError when a callback
  // is missing, the core was already started or stopped, or a thread
  // cannot be created or memory runs out: the core is then stopped, the
  // threads already started have ended, and it cannot be started again.
  // `started`, when given, runs once the threads exist and before any of
  // them calls back or logs (the start's own log line, so that it comes
  // before every client's); what it throws is dropped. Throws nothing.
  // Host thread; not concurrently with Stop.
  int Start(const std::function<void()>& started = nullptr);

  // Why Start fails once Stop has been entered (also after a failed Start).
  static constexpr const char* kStartAfterStop = "the server was stopped; a stopped server cannot be started again";

  // Ends accepting and all three threads, closes every socket and drops
  // undelivered messages; no disconnect callback is called, and no callback
  // begins once Stop has been entered. Final. Returns once the stop has
  // completed: a callback in progress has returned and the threads have
  // ended, also when an earlier Stop is still on its way. Returns at once
  // instead on a core thread (inside a callback: the stop completes when
  // it returns), inside the system loader (the stop completes once the
  // loader lets the threads end; a callback in progress is still waited
  // for) and at process exit (nothing is left to end). Thread safe.
  void Stop();

  // After Stop: waits until no host callback is in progress but the
  // caller's own. False before Stop and at process exit (see
  // Lifecycle::WaitForOtherCallbacks). Thread safe.
  bool WaitForOtherCallbacks() { return life_.WaitForOtherCallbacks(); }

  // The core's last public object lets go of it: stops it, then frees it,
  // here or, when the stop cannot complete here (see Stop), on the thread
  // that completes it. At process exit the core is left allocated, since
  // threads that the system ended may hold its locks. The core must not be
  // used after the call. Any thread, once.
  void Release();

  // Queues the first min(len, 8192) bytes at `data` as one message to the
  // registered client whose name (its IP text, or IP and port: see
  // ServerOptions::namesWithPort) is exactly `ip`. Returns 0 when handed
  // to the session, -1 for an unknown or closing client, a message the
  // outbound bounds refuse (see OutboundBudget), a negative len, a null
  // data with a positive len, or a stopped core. Thread safe; may be called
  // from inside any callback.
  int Write(const std::string& ip, const char* data, int len);

  // Write with its outcome told apart: queued, no open client with that
  // name (also while its end is on its way), refused by the outbound
  // bounds or for want of memory, a stopped core, invalid arguments (a
  // negative len, a null data with a positive len). Thread safe, as Write.
  enum class WriteOutcome { kQueued, kUnknownClient, kRefused, kStopped, kInvalid };
  WriteOutcome TryWrite(const std::string& ip, const char* data, int len);

  // Closes the registered client whose name is exactly `ip` in order:
  // from the call on Write to it is refused (kUnknownClient); on the I/O
  // thread reading stops, what was queued for it goes out and then its
  // connection ends, or is reset at CNet_Session::kFinishLimit (see
  // CNet_Session::CloseAfterSending). Its end is reported as for any close,
  // once the messages read before have been through the receive callback.
  // Returns 0 when such a client was open and no end of it was on its way
  // yet, -1 otherwise (unknown, already closing, or a stopped core). Thread
  // safe; may be called from inside any callback.
  int Disconnect(const std::string& ip);

  // What a drain found at its start, and what its end left to the stop:
  // clients whose end was not reported yet, received messages not yet
  // through the receive callback, and messages waiting in the send queues
  // (the write under way not counted).
  using DrainCounts = NetServer::DrainCounts;
  using DrainReport = NetServer::DrainReport;

  // Ends the core in order, for a rolling restart. Accepting stops at once
  // and the listener is closed (new connections are refused); every client
  // stops being read (what it sends from then on is dropped) and is then
  // ended as one that half-closed: its messages received before are
  // delivered, its end is reported after the last of them, what is queued
  // for it goes out (Write to it works until its end is reported), and its
  // connection ends in order (see CNet_Session::FinishSending). Once all
  // clients have ended and closed, or once `timeout` has passed, the core
  // stops as Stop does, dropping what is left (counted in the report).
  // `begun`, when given, runs with the counts at the start before any client
  // is touched (the drain's first log line); what it throws is dropped.
  // Refused (begun false, nothing done) when the core is not started, is
  // stopped or stopping, was drained before, or on a core thread (inside a
  // callback: the drain waits for the callbacks, so it would wait for
  // itself). Throws nothing. Host thread.
  DrainReport Drain(std::chrono::milliseconds timeout, const std::function<void(const DrainCounts&)>& begun = nullptr);

  // Fills `out` with the core's counts (every field of NetServer_Stats but
  // size and log_lines_lost). Thread safe.
  void GetStats(NetServer_Stats& out) const;

  // Fills every field of `out` but size with the send queue of the open
  // client whose name is exactly `ip`. False, filling nothing, for an
  // unknown or closed client or a stopped core. Thread safe.
  bool GetClientQueue(const std::string& ip, NetServer_ClientQueue& out);

  // A client's messages that gave way get a log line at most this often;
  // the rest are told with the next one, or at the client's end.
  static constexpr std::chrono::seconds kGivenWayLineEvery = OutboundWatch::kGivenWayLineEvery;

  // Creates a UDP broadcaster aimed at `port`, replacing the current one.
  // Returns 0, or -1 when the socket cannot be set up (the previous
  // broadcaster stays) or the core is stopped. Thread safe.
  int InitUdp(unsigned short port);

  // Sends `s` as one broadcast datagram. Returns -1 without a broadcaster,
  // after Stop, or when sending fails; 0 when sent. Thread safe.
  int UdpBroadcast(const std::string& s);

  // True once Stop has been entered. Thread safe.
  bool IsStopped() const { return life_.Stopping(); }

  // The port the listening socket is bound to (0 after Stop). Host thread.
  unsigned short LocalPort() const { return localPort_; }

  // Why the last Start or InitUdp failed (before Start: what the setup
  // said); empty when it succeeded. The public object records its own refusals here too. Host
  // thread.
  const std::string& LastError() const { return lastError_; }
  void SetLastError(std::string text) { lastError_ = std::move(text); }

  // Sizes of the registry and of the retired list, and the id given to the
  // latest session, for diagnostics and tests. Thread safe.
  std::size_t SessionCount() const { return registry_.Count(); }
  std::size_t RetiredCount() const { return reaper_.Count(); }
  // Connections waiting for the end of the previous one of their name
  // (Admission). Thread safe.
  std::size_t WaitingCount() const { return admission_.Waiting(); }
  SessionId LastSessionId() const { return intake_.LastSessionId(); }

  // Connections closed while balancers are trusted before any client was
  // known and without a log line: a balancer's health checks (a LOCAL
  // header, or not a byte), and connections gone before their address could
  // be read (a check that resets at once). For diagnostics and tests.
  // Thread safe.
  std::size_t QuietCloses() const { return intake_.QuietCloses(); }

 private:
  // AcceptSink: the acceptor's connections.
  bool Accepting() const override;
  void Take(asio::ip::tcp::socket socket) override;
  void OutOfDescriptors() override;

  int StartThreads(const std::function<void()>& started);

  // SessionOwner: what every session of this core calls into.
  ReceivedFrames& Cut() override { return cut_; }
  std::size_t Received(CNet_Session& session) override;
  std::size_t ReadRoom(CNet_Session& session) override { return inbox_.ReadRoom(session); }
  bool RepliesDrained(CNet_Session& session) override { return inbox_.RepliesDrained(session); }
  void ReadEnded(CNet_Session& session) override;
  void WriteTaken(std::shared_ptr<CNet_Session> session) override;
  OutboundBudget& Outbound() override { return outbound_; }

  // Admission::Sink.
  void Admit(std::shared_ptr<CNet_Session> session, std::string early) override;
  // Dispatcher::Sink.
  void ReportEnd(SessionId id) override { ends_.Report(id); }
  void ReclaimIdle(std::size_t count);
  void ResumeAccepting();

  void Note(const std::string& line) const;

  // CoreThreads::Owner.
  void RunIo() override;
  void RunReaper() override;
  void RunDispatch() override;
  void SignalEnd() override;
  void ThreadsEnded(DrainCounts* left) override;
  void Free() override;

  void Teardown();

  // Every session counts what it holds for sending here, up to its own
  // destruction: declared before everything that may hold a session.
  OutboundBudget outbound_;

  // Declared early so that it is destroyed late: every socket and timer
  // below lives on it. Teardown destroys it early, once no thread uses it.
  std::unique_ptr<asio::io_context> ioContext_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<Acceptor> acceptor_;  // see Acceptor for who may touch it
  unsigned short localPort_ = 0;
  std::string lastError_;  // host thread

  Callbacks callbacks_;  // fixed by the constructor
  ServerOptions options_;
  Lifecycle life_;
  bool started_ = false;  // host thread only

  SessionRegistry registry_;
  Inbox inbox_;
  Outbox outbox_;
  Dispatcher dispatcher_;
  Reaper reaper_;
  std::shared_ptr<UdpChannel> udp_;  // shared with the setup it came from
  ClientLimits limits_;              // I/O thread once started
  Admission admission_;              // I/O thread once started
  ReceivedFrames cut_;               // I/O thread: the frames of the read being cut
  PendingEnds pendingEnds_;          // I/O thread once started
  DescriptorWatch descriptors_;      // I/O thread once started
  DrainWatch drain_;
  OutboundWatch outboundWatch_;  // joined in Start, left in Teardown
  ServerStats stats_;
  Intake intake_;        // I/O thread once started
  SessionEnds ends_;     // I/O thread, but for NoteStopped
  Drainer drainer_;      // host thread; its first step on the I/O thread
  CoreThreads threads_;  // last: its threads use every part above
};

}  // namespace NetServer
