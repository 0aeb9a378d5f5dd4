// One worker thread that runs queued tasks in queue order, so that callers
// never wait for the work itself. Shutting down with `wait` runs every task
// queued so far before the worker ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "NetServer/platform/ModuleState.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

class ThreadPool {
 public:
  // Starts the worker; it is running when the constructor returns. On Windows
  // it first pins the library (see ModuleState::KeepLoadedUntilExit), so the
  // worker's code stays mapped until the process ends. Throws
  // std::system_error when the pin or the thread cannot be had. Any thread.
  ThreadPool();

  // Shutdown(true): runs the queued tasks, ends the worker, then frees any
  // task left in the queue unrun. Must not run on the worker itself.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f(args...) with copies of the arguments, taken before returning,
  // and wakes the worker, after letting the queue's lock go, when it sleeps.
  // Once the pool has stopped the task is dropped silently. Returns nothing.
  // Thread safe; a task may itself queue tasks. Takes no lock of the
  // caller's, so the caller may hold any (none is taken inside the queue's).
  template <class F, class... Args>
  void Enqueue(F&& f, Args&&... args) NETSERVER_EXCLUDES(queueMutex);

  // Queues `f` like Enqueue, to be run no sooner than `delay` from now
  // unless something asks for it earlier: a task queued behind it, a
  // WaitForQueued, Hurry or Shutdown. Wakes the worker only when it sleeps
  // with nothing queued, so that it starts the wait; callers that add to
  // work already queued this way never wake it. Same thread rules as
  // Enqueue.
  void EnqueueAfter(std::chrono::milliseconds delay, std::function<void()> f) NETSERVER_EXCLUDES(queueMutex);

  // Runs the task waiting for its time at once (or the next one queued with
  // EnqueueAfter, when none waits yet). Wakes the worker when it waits for
  // that time. Thread safe; takes no lock of the caller's.
  void Hurry() NETSERVER_EXCLUDES(queueMutex);

  // Sets what the worker runs after a task when no other task is waiting (or
  // someone waits in WaitForQueued): the end of a batch. A task counts as
  // run only after it. Call before the first Enqueue. Any thread.
  void SetAfterBatch(std::function<void()> hook) NETSERVER_EXCLUDES(queueMutex);

  // Waits at most `limit` until every task queued before the call has run.
  // True when they all have; false on timeout, at once when the worker no
  // longer exists without having ended normally (Windows process exit), and
  // once the worker has ended with some of them unrun. Called on the worker
  // (inside a task) it never waits: true when no task is queued behind the
  // caller's own. Queues nothing. Thread safe.
  bool WaitForQueued(std::chrono::milliseconds limit) NETSERVER_EXCLUDES(queueMutex);

  // Stops the worker. With `wait` (the drain path) a stop task is queued: the
  // worker runs everything queued before it, then ends; tasks queued after it
  // are never run. Without `wait` the worker ends after its current task and
  // queued tasks are not run (the log always waits; the other form is kept,
  // and tested, as the way to stop without the queued work). Returns once the worker has ended; a second call
  // does nothing. Throws std::system_error when called on the worker (a
  // thread cannot join itself). Call it from one thread at a time (normally
  // the owner's destructor).
  //
  // When the process exits (Windows) the system has already ended the worker:
  // it is not joined, and the queued tasks run on the calling thread if the
  // worker was ended between tasks (see ThreadPool.cpp).
  void Shutdown(bool wait) NETSERVER_EXCLUDES(queueMutex);

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> run;
    // Not before this, unless hurried (EnqueueAfter); the epoch for Enqueue.
    Clock::time_point due;
  };

  void Push(std::function<void()> task, Clock::time_point due = Clock::time_point()) NETSERVER_EXCLUDES(queueMutex);
  // Whether the worker may wait for the time of the task at the front.
  bool FrontMayWaitLocked(Clock::time_point now) NETSERVER_REQUIRES(queueMutex);
  void WorkerLoop() NETSERVER_EXCLUDES(queueMutex);
  bool WorkerWasKilled() const;
  void TakeOverFromEndedWorker() NETSERVER_EXCLUDES(queueMutex);

  // Joined by Shutdown; left unjoined at process exit (see ThreadPool.cpp).
  std::thread worker;
  // Set by the constructor, before the pool is shared.
  std::thread::id workerId;
  Mutex queueMutex;
  std::deque<Task> tasks NETSERVER_GUARDED_BY(queueMutex);
  // Left in place at process exit, see KeptAtExit.
  KeptAtExit<std::condition_variable> condition;
  bool stop NETSERVER_GUARDED_BY(queueMutex) = false;
  // The worker has taken a task and not yet come back to the queue, so it
  // may be inside the task's code.
  bool busy NETSERVER_GUARDED_BY(queueMutex) = false;
  // The worker sleeps on `condition` and needs a wake-up.
  bool workerWaiting NETSERVER_GUARDED_BY(queueMutex) = false;
  // The worker waits for the time of the task at the front; anything that
  // must not wait for it wakes it.
  bool workerTimed NETSERVER_GUARDED_BY(queueMutex) = false;
  // Hurry was called: the next delayed task runs when it reaches the front.
  bool hurried NETSERVER_GUARDED_BY(queueMutex) = false;
  // Set before the first task (SetAfterBatch's and Enqueue's locks hand it
  // to the worker); run on the worker only.
  std::function<void()> afterBatch;
  // Tasks ever put in the queue, and tasks the worker has finished;
  // WaitForQueued waits for the second to reach the first.
  std::uint64_t queuedTasks NETSERVER_GUARDED_BY(queueMutex) = 0;
  std::uint64_t finishedTasks NETSERVER_GUARDED_BY(queueMutex) = 0;
  // Threads in WaitForQueued, woken through `progressed`.
  int progressWaiters NETSERVER_GUARDED_BY(queueMutex) = 0;
  KeptAtExit<std::condition_variable> progressed;
  // Set by the worker, under queueMutex, as it leaves its loop.
  std::atomic<bool> workerEnded{false};
  // Windows: a handle of the worker thread to see whether it still exists.
  // Null elsewhere.
  [[maybe_unused]] void* workerHandle = nullptr;
};

template <class F, class... Args>
void ThreadPool::Enqueue(F&& f, Args&&... args) {
  // Built before taking the lock; destroyed after releasing it when dropped.
  Push(std::function<void()>(std::bind(std::forward<F>(f), std::forward<Args>(args)...)));
}

}  // namespace NetServer
