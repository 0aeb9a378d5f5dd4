// The life of one server core as its threads and its callers see it: which
// threads are the core's own, whether a host callback may begin, how far
// Stop has got and which thread completes it. One lock.
//
// Stop is final and acts once. Entering it closes the callback gate at
// once, so no host callback begins after that; one already running goes on
// to its end. A caller that can wait completes the stop itself: it ends the
// threads, which waits for a callback in progress. Two kinds of caller
// cannot wait: a core thread inside a callback (it would wait for itself)
// and a thread inside the system loader (no thread can end meanwhile). The
// stop is then deferred to a finisher, a core thread that completes it once
// its loop has ended, and the core is freed there too when its last public
// object has let it go meanwhile. Later callers wait until the stop has
// completed, except those that cannot wait, which return at once. At
// process exit, where the system has ended the core's threads, Stop only
// closes the gate and leaves everything else alone.
//
// Lock: mutex_ guards the stop's state below. No other lock is taken
// while it is held, and the callback gate takes it only to wake a waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "NetServer/platform/Mutex.h"

namespace NetServer {

class Lifecycle {
 public:
  // What one call of Stop is to do.
  enum class StopTurn {
    kComplete,  // first call, able to wait: end the threads and tear down now
    kDefer,     // first call, unable to wait: signal the threads; the finisher completes
    kWait,      // a later call, able to wait: wait until the stop has completed
    kReturn,    // a later call unable to wait, or any call at process exit: return
  };

  // The host callbacks, for the gate and for a report of what a stop waits
  // for.
  enum class Callback { kConnected, kDisconnected, kReceived };
  static constexpr int kCallbackKinds = 3;

  // Marks the calling thread as one of the core's own, then waits until
  // every thread object of the core has been stored (Started), so that the
  // thread never calls the host before the core knows all of its threads.
  // Called first by each core thread.
  void AdoptThread() NETSERVER_EXCLUDES(mutex_);

  // Lets the adopted threads run. `loaderFinisher` is the core thread that
  // completes a stop entered inside the system loader (the default id: no
  // thread can, and such a stop completes where it was entered). Host
  // thread, once, after the core has stored its thread objects (also when
  // creating one of them failed).
  void Started(std::thread::id loaderFinisher) NETSERVER_EXCLUDES(mutex_);

  // True on a thread that AdoptThread marked for this core. Thread safe.
  bool OnOwnThread() const;

  // True once Stop has been entered. Thread safe.
  bool Stopping() const { return stopping_.load(); }

  // Host callback gate: EnterCallback returns false once Stop has been
  // entered, and the callback is then not made; after a true, LeaveCallback
  // of the same kind follows the callback. Any core thread; no lock unless
  // a Stop waits.
  bool EnterCallback(Callback kind) NETSERVER_EXCLUDES(mutex_);
  void LeaveCallback(Callback kind) NETSERVER_EXCLUDES(mutex_);

  // True while a host callback of `kind` is in progress. Thread safe.
  bool InCallback(Callback kind) const;

  // Enters Stop: closes the gate on the first call and says what this call
  // is to do. A core thread completes a stop it entered itself; a stop
  // entered inside the loader is completed by the thread named at Started.
  // Thread safe.
  StopTurn EnterStop() NETSERVER_EXCLUDES(mutex_);

  // Waits until no host callback is in progress, at most `limit`; returns
  // whether none is. For a deferred stop that was entered on a thread other
  // than a core thread. Thread safe.
  bool WaitForCallbacks(std::chrono::milliseconds limit) NETSERVER_EXCLUDES(mutex_);

  // Once Stop has been entered: waits until no host callback is in progress
  // but the caller's own (a core thread runs host code only inside a
  // callback, and does not wait for itself). Returns true then; false at
  // once before Stop (a callback may begin any time) and at process exit
  // (the system has ended the threads, whose callbacks never return).
  // Thread safe.
  bool WaitForOtherCallbacks() NETSERVER_EXCLUDES(mutex_);

  // True on the thread that is to complete a deferred stop. Thread safe.
  bool IsFinisher() const NETSERVER_EXCLUDES(mutex_);

  // True when the stop was entered inside the system loader and deferred
  // to the finisher (a plugin unloaded without Stop). Thread safe.
  bool DeferredByLoader() const NETSERVER_EXCLUDES(mutex_);

  // Holds a core thread that has left its loop until the thread that
  // completes the stop lets it end (AllowEnd) and joins it. No core thread
  // ends on its own, then: if the process exits in the middle of a stop
  // (exit() inside a callback), the others are still waiting here, where
  // the system ends them safely, rather than inside their own end.
  void AwaitEnd() NETSERVER_EXCLUDES(mutex_);
  void AllowEnd() NETSERVER_EXCLUDES(mutex_);

  // Records that the stop has completed and wakes the waiters. Returns true
  // when the core's last public object let go meanwhile (HandOverRelease)
  // and the caller is now to free the core. Called once, by the thread
  // that completed the stop.
  bool Completed() NETSERVER_EXCLUDES(mutex_);

  // Waits until the stop has completed. Thread safe; not on a core thread.
  void WaitCompleted() NETSERVER_EXCLUDES(mutex_);

  // The core's last public object lets go of it. True when a deferred stop
  // has not yet completed: its finisher frees the core then. False when the
  // stop has completed and the caller is to free the core. Thread safe,
  // once, after Stop has been entered.
  bool HandOverRelease() NETSERVER_EXCLUDES(mutex_);

 private:
  // Counts a callback (or a gate attempt) out, waking a stop that waits.
  void CountOut() NETSERVER_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable changed_;    // started_, completed_, endAllowed_, callbacks_ falling to 1 or 0 while stopping
  std::atomic<bool> stopping_{false};  // written under mutex_, read anywhere
  std::atomic<int> callbacks_{0};      // host callbacks in progress (and gate attempts)
  // The same by kind, for the report only: a stop waits on callbacks_.
  std::atomic<int> byKind_[kCallbackKinds] = {};
  bool started_ NETSERVER_GUARDED_BY(mutex_) = false;
  bool completed_ NETSERVER_GUARDED_BY(mutex_) = false;
  bool released_ NETSERVER_GUARDED_BY(mutex_) = false;           // the finisher frees the core
  bool endAllowed_ NETSERVER_GUARDED_BY(mutex_) = false;         // AwaitEnd returns
  std::thread::id loaderFinisher_ NETSERVER_GUARDED_BY(mutex_);  // set by Started
  std::thread::id finisher_ NETSERVER_GUARDED_BY(mutex_);        // completes a deferred stop
  bool deferredByLoader_ NETSERVER_GUARDED_BY(mutex_) = false;
};

// Brackets one host callback of `kind`; `Open()` is false when it must not
// be made.
class CallbackScope {
 public:
  CallbackScope(Lifecycle& life, Lifecycle::Callback kind)
      : life_(life), kind_(kind), open_(life.EnterCallback(kind)) {}
  ~CallbackScope() {
    if (open_) life_.LeaveCallback(kind_);
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  bool Open() const { return open_; }

 private:
  Lifecycle& life_;
  const Lifecycle::Callback kind_;
  const bool open_;
};

}  // namespace NetServer
