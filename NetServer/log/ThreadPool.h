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
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "NetServer/platform/ModuleState.h"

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

  // Queues f(args...) with copies of the arguments, taken before returning.
  // Once the pool has stopped the task is dropped silently. Returns nothing.
  // Thread safe; a task may itself queue tasks.
  template <class F, class... Args>
  void Enqueue(F&& f, Args&&... args);

  // Sets what the worker runs after a task when no other task is waiting (or
  // someone waits in WaitForQueued): the end of a batch. A task counts as
  // run only after it. Call before the first Enqueue. Any thread.
  void SetAfterBatch(std::function<void()> hook);

  // Waits at most `limit` until every task queued before the call has run.
  // True when they all have; false on timeout, at once when the worker no
  // longer exists without having ended normally (Windows process exit), and
  // once the worker has ended with some of them unrun. Called on the worker
  // (inside a task) it never waits: true when no task is queued behind the
  // caller's own. Queues nothing. Thread safe.
  bool WaitForQueued(std::chrono::milliseconds limit);

  // Stops the worker. With `wait` (the drain path) a stop task is queued: the
  // worker runs everything queued before it, then ends; tasks queued after it
  // are never run. Without `wait` the worker ends after its current task and
  // queued tasks are not run. Returns once the worker has ended; a second call
  // does nothing. Throws std::system_error when called on the worker. Call it
  // from one thread at a time (normally the owner's destructor).
  //
  // When the process exits (Windows) the system has already ended the worker:
  // it is not joined, and the queued tasks run on the calling thread if the
  // worker was ended between tasks (see ThreadPool.cpp).
  void Shutdown(bool wait);

 private:
  void WorkerLoop();
  bool WorkerWasKilled() const;
  void TakeOverFromEndedWorker();

  std::vector<std::thread> workers;
  std::deque<std::function<void()>> tasks;
  std::mutex queueMutex;
  // Left in place at process exit, see KeptAtExit.
  KeptAtExit<std::condition_variable> condition;
  bool stop;
  int workerCount;
  // Under queueMutex: the worker has taken a task and not yet come back to the
  // queue, so it may be inside the task's code.
  bool busy;
  // Under queueMutex: the worker sleeps on `condition` and needs a wake-up.
  bool workerWaiting;
  // Set before the first task; run on the worker only.
  std::function<void()> afterBatch;
  // Under queueMutex: tasks ever put in the queue, and tasks the worker has
  // finished; WaitForQueued waits for the second to reach the first.
  std::uint64_t queuedTasks;
  std::uint64_t finishedTasks;
  // Under queueMutex: threads in WaitForQueued, woken through `progressed`.
  int progressWaiters;
  KeptAtExit<std::condition_variable> progressed;
  // Set by the worker, under queueMutex, as it leaves its loop.
  std::atomic<bool> workerEnded;
  // Set by the constructor, before the pool is shared.
  std::thread::id workerId;
  // Windows: a handle of the worker thread to see whether it still exists.
  // Null elsewhere.
  [[maybe_unused]] void* workerHandle;
};

template <class F, class... Args>
void ThreadPool::Enqueue(F&& f, Args&&... args) {
  // Built before taking the lock; destroyed after releasing it when dropped.
  std::function<void()> task(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
  std::lock_guard<std::mutex> lock(queueMutex);
  if (stop) return;
  tasks.push_back(std::move(task));
  ++queuedTasks;
  if (workerWaiting) condition->notify_one();  // a busy worker takes it next anyway
}

}  // namespace NetServer
