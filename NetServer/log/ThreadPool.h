// One worker thread that runs queued tasks in queue order, so that callers
// never wait for the work itself. Shutting down with `wait` runs every task
// queued so far before the worker ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class ThreadPool {
 public:
  // Starts the worker; it is running when the constructor returns. Throws
  // std::system_error when the thread cannot be created. Any thread.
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

  // Stops the worker. With `wait` (the drain path) a stop task is queued: the
  // worker runs everything queued before it, then ends; tasks queued after it
  // are never run. Without `wait` the worker ends after its current task and
  // queued tasks are not run. Returns once the worker has ended; a second call
  // does nothing. Throws std::system_error when called on the worker. Call it
  // from one thread at a time (normally the owner's destructor).
  //
  // When the library is being unloaded or the process exits (Windows), the
  // worker is not joined, since that cannot complete there (see ThreadPool.cpp).
  void Shutdown(bool wait);

 private:
  void WorkerLoop();
  void FinishWorker();
  void WaitUntilWorkerParked();
  void TakeOverFromEndedWorker();

  std::vector<std::thread> workers;
  std::deque<std::function<void()>> tasks;
  std::mutex queueMutex;
  std::condition_variable condition;
  bool stop;
  int workerCount;
  // Under queueMutex: the worker has taken a task and not yet come back to the
  // queue, so it may be inside the task's code.
  bool busy;
  // Tasks finished so far; tells a waiting Shutdown that the worker progresses.
  std::atomic<std::uint32_t> finishedTasks;
  // Windows: manual-reset event the worker sets as its last action. Null elsewhere.
  void* finishedEvent;
};

template <class F, class... Args>
void ThreadPool::Enqueue(F&& f, Args&&... args) {
  // Built before taking the lock; destroyed after releasing it when dropped.
  std::function<void()> task(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
  std::lock_guard<std::mutex> lock(queueMutex);
  if (stop) return;
  tasks.push_back(std::move(task));
  condition.notify_one();
}
