// The drain of one server core (ServerCore::Drain): whether it has begun,
// the I/O thread's watch for its end, and the host thread's wait for that.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>

#include "NetServer/platform/Mutex.h"

namespace NetServer {

// Begun once, by the host thread that drains; from then on the I/O thread
// looks every kCheckEvery whether what the drain waits for is done, and
// wakes the waiting host thread when it is. Stop cancels it: nothing more
// is posted, and the waiter returns.
//
// Lock: mutex_ guards the flags below and the posting of the drain's first
// step, so that nothing is posted once Cancel has returned (the I/O
// context may go then); nothing else is called while it is held. The
// timer and the check belong to the I/O thread.
class DrainWatch {
 public:
  // How often the I/O thread looks whether the drain is done.
  static constexpr std::chrono::milliseconds kCheckEvery{5};

  // Posts to and times on `io`, which must outlive every Post before
  // Cancel and the timer until Reset.
  explicit DrainWatch(asio::io_context& io) : io_(io) {}
  DrainWatch(const DrainWatch&) = delete;
  DrainWatch& operator=(const DrainWatch&) = delete;

  // Marks the drain as begun. True for the first call; false for any
  // later one and once Cancel has run. Thread safe.
  bool Begin() NETSERVER_EXCLUDES(mutex_);

  // True once Begin has returned true. Thread safe, without a lock.
  bool Begun() const { return begun_.load(); }

  // Posts `step` to the I/O context unless Cancel has run; false then.
  // Throws std::bad_alloc. Thread safe.
  bool Post(std::function<void()> step) NETSERVER_EXCLUDES(mutex_);

  // Looks whether `done()` holds now and then every kCheckEvery, on a
  // timer, until it does (the waiter wakes) or Cancel has run. Throws
  // std::bad_alloc or std::system_error when the timer cannot be made. I/O
  // thread, once.
  void Watch(std::function<bool()> done);

  // Waits until the drain is done, Cancel has run, or `deadline` has
  // passed. True when it is done. Host thread.
  bool Wait(std::chrono::steady_clock::time_point deadline) NETSERVER_EXCLUDES(mutex_);

  // Nothing more is posted, the watch ends at its next look, and a waiter
  // returns. Thread safe.
  void Cancel() NETSERVER_EXCLUDES(mutex_);

  // Releases the timer. Only once the I/O thread has ended, before the I/O
  // context is destroyed.
  void Reset() { timer_.reset(); }

 private:
  void Check() NETSERVER_EXCLUDES(mutex_);

  asio::io_context& io_;
  Mutex mutex_;
  std::condition_variable changed_;  // done_ or cancelled_ set
  std::atomic<bool> begun_{false};   // written under mutex_
  bool done_ NETSERVER_GUARDED_BY(mutex_) = false;
  bool cancelled_ NETSERVER_GUARDED_BY(mutex_) = false;
  std::function<bool()> isDone_;               // I/O thread
  std::unique_ptr<asio::steady_timer> timer_;  // I/O thread, until Reset
};

}  // namespace NetServer
