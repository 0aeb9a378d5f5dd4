// The core's three threads: their start, their end, and the stop that ends
// them, also where it cannot complete on the thread that asked for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "NetServer/core/Callbacks.h"
#include "NetServer/core/DrainCounts.h"
#include "NetServer/core/Lifecycle.h"

namespace NetServer {

// The I/O, reaper and dispatch threads of one core. Each runs its loop
// (Owner) between Lifecycle::AdoptThread and its exit: the thread that
// Lifecycle names the finisher completes a deferred stop there, the others
// wait until the thread that completes the stop joins them.
//
// A stop (Lifecycle::EnterStop) is completed by its caller when it can wait
// for the threads; it is deferred to the finisher inside the system loader
// and on a core thread (inside a callback); a second caller waits for the
// first. The one that completes it joins the threads, lets the owner wind
// down (Owner::ThreadsEnded) and, when the core's last public object let go
// meanwhile, frees it (Owner::Free).
//
// The thread holders are written by Start before any thread runs its loop
// and read by the thread that completes the stop; no lock of its own (the
// start and the stop are ordered by Lifecycle's).
class CoreThreads final {
 public:
  // What the threads run and how the core winds down.
  class Owner {
   public:
    // The loops, each until Stop; called between the thread's adoption and
    // its exit. Throw nothing.
    virtual void RunIo() = 0;
    virtual void RunReaper() = 0;
    virtual void RunDispatch() = 0;
    // Tells every part the threads use to end; waits on none. The thread
    // that entered the stop.
    virtual void SignalEnd() = 0;
    // Every thread has ended (but the finisher itself, which runs it): ends
    // the rest, fills `left` (when given) with what the stop drops, and
    // tears down. The thread that completes the stop.
    virtual void ThreadsEnded(DrainCounts* left) = 0;
    // Frees the core; nothing of it is touched after. The thread that
    // completes the stop, or the last public object's.
    virtual void Free() = 0;

   protected:
    ~Owner() = default;
  };

  // `listenText` names the server in the loader wait's lines, written
  // through the note callback of `callbacks`. Host thread.
  CoreThreads(Lifecycle& life, Owner& owner, const Callbacks& callbacks, std::string listenText);

  CoreThreads(const CoreThreads&) = delete;
  CoreThreads& operator=(const CoreThreads&) = delete;

  // Creates the I/O, reaper and dispatch threads; each waits until LetGo
  // or Abort lets it go. Throws std::system_error or std::bad_alloc when a
  // thread cannot be created (the ones made are kept, for Abort). Host
  // thread, once.
  void Create();

  // Runs `started` (what it throws is dropped), then lets the threads go:
  // nothing of theirs comes before `started`. Host thread, after Create.
  void LetGo(const std::function<void()>& started);

  // After Create failed: the stop is entered before the threads that exist
  // are let go, so none of them calls the host, and it completes here
  // (they are joined). Host thread.
  void Abort();

  // Enters the stop: completes it here (joins the threads, Owner::
  // ThreadsEnded with `left`), waits for the caller that completes it, or
  // defers it (see the class) and returns at once. Inside the loader the
  // callbacks in progress are waited for first, their code being in a
  // module that may unload. Throws nothing. Any thread.
  void Stop(DrainCounts* left);

  // The core's last public object lets go of it: Stop, then Owner::Free
  // here or on the thread that completes the stop; nothing at process
  // exit (the system ended the threads, perhaps holding the core's locks).
  // Any thread, once.
  void Release();

  // True once Create has made the I/O thread. The thread that entered the
  // stop (Owner::SignalEnd).
  bool HasIoThread() const { return ioThread_ != nullptr; }

  // Joins the thread that completed a deferred stop, once that is done; the
  // other callers wait until it has ended. Not on a core thread.
  void JoinFinisher();

 private:
  void Run(void (Owner::*loop)());
  void Exit();
  void JoinAll();
  void Complete(DrainCounts* left);
  void Finish();
  void WaitForCallbacksInLoader();
  void Note(const std::string& line) const;

  Lifecycle& life_;
  Owner& owner_;
  const Callbacks& callbacks_;
  const std::string listenText_;  // "[::]:34071", for the loader's wait

  // Stored by Create before the threads run their loops; joined by the
  // thread that completes the stop, the finisher's own by a later Stop or
  // the core's destructor (finisherJoined_).
  std::shared_ptr<std::thread> ioThread_;
  std::shared_ptr<std::thread> reaperThread_;
  std::shared_ptr<std::thread> dispatchThread_;
  std::once_flag finisherJoined_;
};

}  // namespace NetServer
