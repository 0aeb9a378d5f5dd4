// The client cap and the idle and frame timeouts of one server core (see
// ServerOptions): which connection is served, and which is closed for
// taking too long; and the log lines of the connections refused.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "NetServer/core/ServerOptions.h"
#include "NetServer/core/SessionRegistry.h"

namespace NetServer {

// The cap is applied where a connection has named its client (Admission):
// one beyond it is closed at once and never registered. The timeouts are applied by a check on the
// I/O thread every kCheckEvery (more often for a timeout under 4 s) over
// the open sessions, which go by the stamps of their reads: a session past
// one is closed with its normal Close, so its read chain ends and it is
// reported as any ended client. A session that waits for the server is
// not idle and is left alone: held back by the read gate, with messages
// waiting for the host or in its callback, or with a write under way; both
// timeouts count from the end of such a wait. Each such close, and the refusals, are told
// to the note function as log lines: of the refusals for one reason, the
// first of each kCheckEvery names the client, the later ones are counted
// in one line. No timer per session: one steady timer, which runs only
// while a timeout is set or a count of refusals waits to be told.
//
// Threads: the I/O thread only, apart from the constructor, HasRoom and
// Reset. No lock: the sessions' stamps and the timer belong to the I/O
// thread too.
class ClientLimits {
 public:
  using Note = std::function<void(const std::string& line)>;

  // Longest time between two checks of the timeouts, and the least time
  // between two log lines that name a connection refused for one reason.
  static constexpr std::chrono::seconds kCheckEvery{1};

  // Goes by `options` (fixed once the I/O thread runs) over the sessions of
  // `registry`; `note` receives the log lines. All three must outlive
  // this. Host thread.
  ClientLimits(const ServerOptions& options, SessionRegistry& registry, Note note);

  ClientLimits(const ClientLimits&) = delete;
  ClientLimits& operator=(const ClientLimits&) = delete;

  // Makes the timer on `io` (for the checks and the counts of refusals)
  // and, when a timeout is set, starts the checks.
  // On the I/O thread as it starts, before any accept completes: on
  // Windows the first timer of a context starts a thread and waits for it,
  // which must not happen where the server is constructed (perhaps inside
  // the system loader).
  void Start(asio::io_context& io);

  // Whether one more client may be registered beside the registered ones
  // (those whose end has not been reported yet). Thread safe.
  bool HasRoom() const;

  // Why a connection was refused (see Refused).
  enum class Refusal : std::size_t {
    kCap,        // the cap was reached
    kConnected,  // a client of that name is open for reading
    kWaiting,    // a connection of that name already waits for the previous one's end
    kNewer,      // it waited, and a newer connection of that name took its place
    kWaitedOut,  // the previous connection's end was not reported in time
    kCount
  };

  // Tells of a connection refused for `reason`, as a client of `name` (the
  // caller has closed it): a line with the name for the first one of each
  // kCheckEvery, the later ones counted in one line. `waited` is the wait
  // of kWaitedOut. I/O thread.
  void Refused(const std::string& name, Refusal reason, std::chrono::seconds waited = std::chrono::seconds(0));

  // Ends the checks for good. I/O thread.
  void Cancel();

  // Releases the timer. Only once the I/O thread has ended, before the I/O
  // context is destroyed.
  void Reset() { timer_.reset(); }

 private:
  using Clock = std::chrono::steady_clock;

  void Arm(Clock::time_point at);
  void OnTimer(const asio::error_code& ec);
  void CloseOverdue(Clock::time_point now);
  void TellRefusals(Refusal reason);

  const ServerOptions& options_;
  SessionRegistry& registry_;
  const Note note_;
  Clock::duration period_{kCheckEvery};
  std::unique_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armedAt_;  // while armed_
  bool cancelled_ = false;
  std::string Why(Refusal reason) const;
  Clock::time_point NextTelling(Clock::time_point now) const;

  // By Refusal: the last refusal told with its name, and the refusals
  // since then not told yet.
  static constexpr std::size_t kReasons = static_cast<std::size_t>(Refusal::kCount);
  Clock::time_point lastNamed_[kReasons] = {};
  std::size_t untold_[kReasons] = {};
  std::chrono::seconds waited_{0};  // of the last kWaitedOut
};

}  // namespace NetServer
