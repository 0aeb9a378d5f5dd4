// Which connection becomes a client once it has named one: one client per
// name, the client cap, and the connections that wait for the end of the
// previous connection of their name.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/core/ClientLimits.h"
#include "NetServer/core/ServerOptions.h"
#include "NetServer/core/ServerStats.h"
#include "NetServer/core/SessionRegistry.h"

namespace NetServer {

// A connection whose name (CNet_Session::Name) no registered client has is
// admitted while the cap has room, else closed. One whose name is taken:
//  - by a client whose read has ended or that is being closed, its end not
//    yet reported (messages still on their way to the host): it waits,
//    unread (its bytes stay in the system's buffers), until that end has
//    been reported, and is admitted then, in that client's place (the cap
//    does not count it twice): the old DisConnFunc comes before the new
//    ConnFunc. At most kWait from its arrival: then it is closed instead.
//  - by a client still open for reading: under the refuse rule it waits
//    the same way, but only kOpenWait for that client's read to end (a
//    client that closed and connected again at once: its end of file may
//    not have been read yet), and is closed then; under replace that
//    client is closed at once (its end is reported as any, with a
//    "Replaced:" line naming both connections) and the new one waits for
//    its end.
// One connection waits per name: under refuse a further one is closed,
// under replace the newer takes the place of the one waiting, which is
// closed. Every connection closed here is counted (closed_refused for the
// cap, closed_duplicate for the rest) and told (ClientLimits::Refused). At
// Stop the waiting ones are closed and never reported.
//
// Threads: the I/O thread only, apart from the constructor, Waiting, Clear
// and Reset. No lock: the registry has its own.
class Admission {
 public:
  // Where an admitted connection goes (the core).
  class Sink {
   public:
    // Registers `session` (named, not started), starts it with `early` as
    // its first bytes and reports it (ConnFunc). Throws std::bad_alloc,
    // registering nothing. I/O thread.
    virtual void Admit(std::shared_ptr<CNet_Session> session, std::string early) = 0;

   protected:
    ~Sink() = default;
  };

  using Note = std::function<void(const std::string& line)>;

  // Longest wait for the end of the previous connection of a name, and
  // the part of it that the previous one may still be open for reading.
  static constexpr std::chrono::seconds kWait{5};
  static constexpr std::chrono::seconds kOpenWait{1};

  // All of them must outlive this. Host thread.
  Admission(const ServerOptions& options, SessionRegistry& registry, ClientLimits& limits, ServerStats& stats,
            Note note, Sink& sink);

  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Makes the timer of the waits on `io`. I/O thread, as it starts.
  void Start(asio::io_context& io);

  // `session` (named, not started) has named its client, with `early` the
  // bytes already read after a PROXY header: admitted, left waiting, or
  // closed, as the class says. Throws std::bad_alloc (the session is then
  // closed with its last reference). I/O thread.
  void Arrived(std::shared_ptr<CNet_Session> session, std::string early);

  // The read chain of the registered client `name` has ended: a connection
  // waiting for it goes on waiting for its end (up to kWait in all). Never
  // throws. I/O thread.
  void ReadEnded(const std::string& name) noexcept;

  // The end of the client `name` has been reported and it is no longer
  // registered: the connection waiting for that name, if any, is admitted.
  // Never throws. I/O thread.
  void Ended(const std::string& name) noexcept;

  // Connections waiting now. Thread safe.
  std::size_t Waiting() const { return waitingCount_.load(); }

  // Ends the waits' timer for good. I/O thread.
  void Cancel();

  // Closes the waiting connections, unreported. On the I/O thread (a
  // drain), or once it has ended, before the I/O context is destroyed.
  void Clear();

  // Releases the timer. Only once the I/O thread has ended.
  void Reset() { timer_.reset(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Parked {
    std::shared_ptr<CNet_Session> session;
    std::string early;
    Clock::time_point arrived;
    Clock::time_point until;  // when it is closed, unless admitted before
    bool behindOpen;          // the previous one is still open for reading
  };
  struct Deadline {
    Clock::time_point at;
    std::string name;
    SessionId id;
    bool operator>(const Deadline& other) const { return at > other.at; }
  };

  void Park(std::shared_ptr<CNet_Session> session, std::string early, bool behindOpen);
  void Expire(const Deadline& due);
  void Refuse(const std::shared_ptr<CNet_Session>& session, ClientLimits::Refusal reason);
  void Replace(CNet_Session& old, const CNet_Session& by);
  void Arm();
  void OnTimer(const asio::error_code& ec);

  const ServerOptions& options_;
  SessionRegistry& registry_;
  ClientLimits& limits_;
  ServerStats& stats_;
  const Note note_;
  Sink& sink_;

  std::unordered_map<std::string, Parked> parked_;  // by name
  // The waits' ends, earliest first; one whose connection left the slot,
  // or whose end moved (ReadEnded), is skipped or put back.
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines_;
  std::atomic<std::size_t> waitingCount_{0};  // parked_.size()
  std::unique_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armedAt_;  // while armed_
  bool cancelled_ = false;
};

}  // namespace NetServer
