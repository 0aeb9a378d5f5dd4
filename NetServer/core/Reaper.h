// Closed sessions waiting to be released, and the thread loop that
// releases them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <vector>

#include "NetServer/platform/Mutex.h"

class CNet_Session;

namespace NetServer {

// An ended session is kept a while, then released: once more than
// kRetireDelay has passed since its close on the steady clock, so that
// setting the calendar clock neither holds sessions for hours nor releases
// them early. One that still sends its last replies after its end was
// reported (its peer's end of file, Disconnect, a drain) is kept until it
// has closed too, so that Clear can close it.
// Lock: mutex_ guards the retired list and closed_. Sessions are released
// and closed with it given back; while it is held only a session's close
// time is read (an atomic), so no other lock is ever taken inside it.
class Reaper {
 public:
  static constexpr std::chrono::seconds kRetireDelay{3};

  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Keeps an ended session until it is due. Thread safe.
  void Retire(std::shared_ptr<CNet_Session> session) NETSERVER_EXCLUDES(mutex_);

  // Releases the sessions as they fall due, until Close. The reaper
  // thread's loop.
  void Run() NETSERVER_EXCLUDES(mutex_);

  // Ends Run, now and for good. Thread safe.
  void Close() NETSERVER_EXCLUDES(mutex_);

  // Number of sessions kept. Thread safe.
  std::size_t Count() const NETSERVER_EXCLUDES(mutex_);

  // The kept sessions that have not closed yet (still sending their last
  // messages). Thread safe.
  std::vector<std::shared_ptr<CNet_Session>> Open() const NETSERVER_EXCLUDES(mutex_);

  // Closes and releases every kept session at once. Only once the I/O
  // thread has ended, since it closes their sockets.
  void Clear() NETSERVER_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::condition_variable cond_;
  std::list<std::shared_ptr<CNet_Session>> retired_ NETSERVER_GUARDED_BY(mutex_);  // in the order they ended
  bool closed_ NETSERVER_GUARDED_BY(mutex_) = false;
};

}  // namespace NetServer
