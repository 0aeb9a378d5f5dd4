// Closed sessions waiting to be released, and the thread loop that
// releases them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "NetServer/platform/Mutex.h"

class CNet_Session;

namespace NetServer {

// An ended session is kept a while, then released: once more than
// kRetireDelay has passed since its last close on the steady clock, so that
// setting the calendar clock neither holds sessions for hours nor releases
// them early. One that still sends its last replies after its end was
// reported (its peer's end of file, Disconnect, a drain) is kept until it
// has closed too, so that Clear can close it.
//
// Closed sessions wait in close order, each with the time it falls due;
// those times never decrease from front to back (one retired later than
// others that closed after it takes the latest of theirs), so the loop
// releases from the front and sleeps until the front falls due or a
// retirement comes before it. Sessions still open wait in a queue of their
// own, each looked at again kOpenRecheck after the last look, and move to
// the closed ones once closed. The lock is held for a constant time per
// retirement, per release and per look.
//
// Lock: mutex_ guards both queues, wakeAt_ and ended_. Sessions are
// released and closed with it given back; while it is held only a session's
// close time is read (an atomic), so no other lock is ever taken inside it.
class Reaper {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kRetireDelay{3};

  // How often a session kept while still open is looked at to see whether
  // it has closed: it is released at most this much later than
  // kRetireDelay after its close.
  static constexpr std::chrono::seconds kOpenRecheck{1};

  // Run wakes this long after the front falls due, so that one wake-up
  // releases every session due meanwhile instead of one per close.
  static constexpr std::chrono::milliseconds kWakeSlack{10};

  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Keeps an ended session until it is due; `now` is when a session still
  // open is first looked at again from. Wakes Run only when this session
  // is due before the time Run sleeps until. Throws std::bad_alloc (the
  // session is then not kept). Thread safe.
  void Retire(std::shared_ptr<CNet_Session> session, Clock::time_point now = Clock::now()) NETSERVER_EXCLUDES(mutex_);

  // Releases the sessions due at `now` (more than kRetireDelay after their
  // close), moves the open ones looked at again and found closed to the
  // closed ones, and returns when the next session falls due or is to be
  // looked at (Clock::time_point::max() when none is kept; `now` when more
  // were due than one call releases). The sessions are destroyed outside
  // the lock, on the calling thread. Throws std::bad_alloc when a session
  // cannot be moved; it stays kept. The reaper thread (Run), or a test in
  // its place with times of its own.
  Clock::time_point ReleaseDue(Clock::time_point now) NETSERVER_EXCLUDES(mutex_);

  // Releases the sessions as they fall due, until Close. The reaper
  // thread's loop; throws as ReleaseDue, and may then be run again.
  void Run() NETSERVER_EXCLUDES(mutex_);

  // Ends Run, now and for good. Thread safe.
  void Close() NETSERVER_EXCLUDES(mutex_);

  // Number of sessions kept. Thread safe.
  std::size_t Count() const NETSERVER_EXCLUDES(mutex_);

  // The kept sessions that have not closed yet (still sending their last
  // messages). Thread safe; walks only the sessions kept open.
  std::vector<std::shared_ptr<CNet_Session>> Open() const NETSERVER_EXCLUDES(mutex_);

  // Closes and releases every kept session at once. Only once the I/O
  // thread has ended, since it closes their sockets.
  void Clear() NETSERVER_EXCLUDES(mutex_);

 private:
  // A kept session and its time: when it falls due (closed_) or when it is
  // looked at next (open_).
  struct Kept {
    Clock::time_point at;
    std::shared_ptr<CNet_Session> session;
  };

  // Queue a session behind the others: a closed one (returns when it falls
  // due), or an open one to be looked at no earlier than `at` (returns
  // when).
  Clock::time_point KeepClosedLocked(std::shared_ptr<CNet_Session> session, Clock::time_point closedAt)
      NETSERVER_REQUIRES(mutex_);
  Clock::time_point KeepOpenLocked(std::shared_ptr<CNet_Session> session, Clock::time_point at)
      NETSERVER_REQUIRES(mutex_);
  Clock::time_point NextLocked() const NETSERVER_REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable cond_;
  std::deque<Kept> closed_ NETSERVER_GUARDED_BY(mutex_);  // `at` never decreases front to back
  std::deque<Kept> open_ NETSERVER_GUARDED_BY(mutex_);    // the same
  Clock::time_point wakeAt_ NETSERVER_GUARDED_BY(mutex_) = Clock::time_point::max();  // what Run sleeps until
  bool ended_ NETSERVER_GUARDED_BY(mutex_) = false;
};

}  // namespace NetServer
