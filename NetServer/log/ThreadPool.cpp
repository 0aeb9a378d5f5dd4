#include "NetServer/log/ThreadPool.h"

#include <chrono>

#include "NetServer/log/ModuleState.h"

#if defined(_WIN32)
#include <windows.h>
#endif

// Shutting down from static destructors on Windows.
//
// The default logger's pool is destroyed with the DLL's static objects, which
// the runtime runs on DLL_PROCESS_DETACH, under the loader lock:
// - FreeLibrary (ModuleState kUnloading): the worker still runs and can drain
//   the queue, but it cannot end, because an ending thread needs the loader
//   lock for its DLL_THREAD_DETACH calls; a join would deadlock. Worse, once
//   the DLL is unmapped the worker must not execute any more of its code. So
//   the worker, after its last task, reports and parks in a single system call
//   (SignalObjectAndWait on an event nobody sets); Shutdown waits for that
//   report, bounded while the worker makes no progress, and detaches it.
// - Process exit (ModuleState kProcessExit): the system has already
//   terminated the worker. Shutdown detaches it and runs the queued tasks
//   itself, provided the worker was not ended inside a task (it may then have
//   left the file's or the heap's locks held). The queue lock is only tried,
//   for a bounded time, since the worker may have died holding it.
// Everywhere else the worker is joined as usual.

namespace {

using Phase = NetServer::ModuleState::Phase;

Phase ShutdownPhase() {
#if defined(_WIN32)
  return NetServer::ModuleState::Current();
#else
  return Phase::kLoaded;  // POSIX threads can always be joined from destructors
#endif
}

#if defined(_WIN32)
// Never set and never closed: a parked worker waits on it forever.
HANDLE ParkingEvent() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// No task finished within this time: the worker is taken as stuck.
constexpr DWORD kProgressTimeoutMs = 2000;
#endif

constexpr int kQueueLockTries = 100;  // 1 ms apart

}  // namespace

ThreadPool::ThreadPool() : stop(false), workerCount(1), busy(false), finishedTasks(0), finishedEvent(nullptr) {
#if defined(_WIN32)
  ParkingEvent();
  finishedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#endif
  try {
    workers.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
#if defined(_WIN32)
    if (finishedEvent != nullptr) CloseHandle(finishedEvent);
#endif
    throw;
  }
}

ThreadPool::~ThreadPool() {
  Shutdown(true);
#if defined(_WIN32)
  // A worker that never reported (stuck in a task) may still set the event:
  // keep the handle then, so that it cannot be reused for another object.
  if (finishedEvent != nullptr && WaitForSingleObject(finishedEvent, 0) == WAIT_OBJECT_0) CloseHandle(finishedEvent);
#endif
}

void ThreadPool::Shutdown(bool wait) {
  const Phase phase = ShutdownPhase();
  if (phase == Phase::kProcessExit) {
    TakeOverFromEndedWorker();
    return;
  }
  if (workerCount == 1 && wait) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!stop) {
      tasks.emplace_back([this] {
        std::lock_guard<std::mutex> stopLock(queueMutex);
        stop = true;
      });
      condition.notify_one();
    }
  } else {
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
  }
  condition.notify_all();

  if (phase == Phase::kUnloading) {
    if (!workers.empty()) WaitUntilWorkerParked();
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.detach();
    }
  } else {
    for (std::thread& worker : workers) worker.join();
  }
  workers.clear();
}

void ThreadPool::WorkerLoop() {
  for (bool ranTask = false;; ranTask = true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      if (ranTask) {
        busy = false;
        finishedTasks.fetch_add(1);
      }
      condition.wait(lock, [this] { return stop || !tasks.empty(); });
      if (stop || tasks.empty()) break;
      task = std::move(tasks.front());
      tasks.pop_front();
      busy = true;
    }
    // Outside the lock: others may queue meanwhile, the task may queue too.
    task();
  }
  FinishWorker();
}

void ThreadPool::FinishWorker() {
#if defined(_WIN32)
  if (NetServer::ModuleState::Current() == Phase::kUnloading) {
    // Report and park atomically: after the report the DLL may be unmapped,
    // so this thread must never return into it.
    SignalObjectAndWait(finishedEvent, ParkingEvent(), INFINITE, FALSE);
  }
  if (finishedEvent != nullptr) SetEvent(finishedEvent);
#endif
}

void ThreadPool::WaitUntilWorkerParked() {
#if defined(_WIN32)
  if (finishedEvent == nullptr) return;
  std::uint32_t seen = finishedTasks.load();
  while (WaitForSingleObject(finishedEvent, kProgressTimeoutMs) == WAIT_TIMEOUT) {
    const std::uint32_t now = finishedTasks.load();
    if (now == seen) break;  // stuck in one task: give up rather than hang the unload
    seen = now;
  }
#endif
}

void ThreadPool::TakeOverFromEndedWorker() {
  if (workers.empty()) return;  // already shut down
  std::deque<std::function<void()>> remaining;
  bool workerWasIdle = false;
  bool locked = queueMutex.try_lock();
  for (int i = 1; !locked && i < kQueueLockTries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    locked = queueMutex.try_lock();
  }
  if (locked) {
    stop = true;
    remaining.swap(tasks);
    workerWasIdle = !busy;
    queueMutex.unlock();
  }
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.detach();
  }
  workers.clear();
  if (!workerWasIdle) return;
  for (std::function<void()>& task : remaining) task();
}
