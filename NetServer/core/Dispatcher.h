// The dispatch thread's work: received messages from the inbox to the
// host's receive callback, in turns sized to the host's pace.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <string>

#include "NetServer/core/Callbacks.h"
#include "NetServer/core/DispatchPlacement.h"
#include "NetServer/core/Inbox.h"
#include "NetServer/core/Lifecycle.h"
#include "NetServer/core/Outbox.h"
#include "NetServer/core/SessionRegistry.h"

namespace NetServer {

// Takes batches from the Inbox and hands every message to the receive
// callback (a short one to its log line only, unless short ones are
// delivered), every session end to the I/O thread (Sink::ReportEnd), until
// Stop. The turn policy: one message per session until the host's pace is
// known, then as many as fit in kTurnTime at the recent cost per message
// (at most kMaxPerTurn), so that a slow host serves the clients one message
// each in turn and a fast one sends a client's replies together. The
// replies written inside the callbacks are flushed every kFlushEvery
// callbacks, kFlushAfter after the last flush, and after each batch
// (Outbox); the delivered messages are reported back to the inbox every
// kReportDeliveredEvery, so that a session it holds back resumes soon.
//
// Everything but Handled runs on the dispatch thread; no lock of its own.
class Dispatcher final {
 public:
  // Where the sessions' ends go: called on the I/O thread, posted there by
  // the dispatch thread once every message of the session has been through
  // the receive callback.
  class Sink {
   public:
    virtual void ReportEnd(SessionId id) = 0;

   protected:
    ~Sink() = default;
  };

  // What the turns take at most, and how often replies are flushed and
  // deliveries reported (see the class).
  static constexpr auto kTurnTime = std::chrono::microseconds(200);
  static constexpr std::size_t kMaxPerTurn = 64;
  static constexpr std::size_t kFlushEvery = 64;
  static constexpr auto kFlushAfter = std::chrono::microseconds(200);
  static constexpr std::size_t kReportDeliveredEvery = 16;

  // Keeps references to every part; `io` is where the ends are posted.
  // Host thread, before the dispatch thread exists.
  Dispatcher(Lifecycle& life, Inbox& inbox, Outbox& outbox, const Callbacks& callbacks, bool deliverShort,
             asio::io_context& io, Sink& sink);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The dispatch thread's loop: returns once Stop has been entered. A
  // failure inside a turn (out of memory) drops the rest of its batch,
  // reported delivered so that no session stays held back for it, and the
  // loop goes on after a short pause. Throws nothing. Dispatch thread.
  void Run() noexcept;

  // Received messages the dispatch thread is done with: delivered (the
  // short ones too) or dropped for want of memory. Thread safe.
  std::uint64_t Handled() const { return handled_.load(); }

 private:
  void Turns(Inbox::Batch& batch, std::size_t& reported, std::size_t& next);
  void Deliver(const std::string& ip, const char* body, int len);
  void DropRestOfBatch(Inbox::Batch& batch, std::size_t reported, std::size_t next) noexcept;
  void PostEnd(SessionId id);
  void Note(const std::string& line) const;

  Lifecycle& life_;
  Inbox& inbox_;
  Outbox& outbox_;
  const Callbacks& callbacks_;
  const bool deliverShort_;
  asio::io_context& io_;
  Sink& sink_;
  DispatchPlacement placement_;  // dispatch thread only
  // Written on the dispatch thread only.
  std::atomic<std::uint64_t> handled_{0};
};

}  // namespace NetServer
