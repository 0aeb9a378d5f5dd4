#include "NetServer/log/ThreadPool.h"

#include <system_error>

#include "NetServer/platform/ModuleState.h"

#if defined(_WIN32)
#include <pthread.h>  // std::thread is built on the toolchain's POSIX thread layer
#include <windows.h>
#endif

namespace NetServer {

// Shutting down from static destructors on Windows.
//
// The default logger's pool is destroyed with the DLL's static objects, which
// the runtime runs on DLL_PROCESS_DETACH, under the loader lock. A pool pins
// the library before it starts its worker, so FreeLibrary never gets there
// (a join under the loader lock would deadlock, and unmapped code under a
// running worker would crash the host); the one detach left is process exit
// (ModuleState kProcessExit), where the system has already terminated the
// worker. Shutdown then leaves it (neither joined nor detached) and runs the
// queued tasks itself, provided the worker was not ended inside a task (it
// may then have left the file's or the heap's locks held). The queue lock
// is only tried, for a bounded time, since the worker may have died holding
// it. The pool's condition variables are left undestroyed then
// (KeptAtExit): the worker may have died inside the thread library while it
// waited on one or set one up, and destroying them would then spin for ever.
// Everywhere else the worker is joined as usual.

namespace {

using Phase = ModuleState::Phase;

Phase ShutdownPhase() {
#if defined(_WIN32)
  return ModuleState::Current();
#else
  return Phase::kLoaded;  // POSIX threads can always be joined from destructors
#endif
}

}  // namespace

ThreadPool::ThreadPool() {
  if (!ModuleState::KeepLoadedUntilExit()) {
#if defined(_WIN32)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot pin the library");
#endif
  }
  worker = std::thread([this] { WorkerLoop(); });
  workerId = worker.get_id();
#if defined(_WIN32)
  // A handle of our own: the thread library's one is closed when the thread
  // is detached. Without it (duplication failed) the pool cannot tell a
  // killed worker, and WaitForQueued just times out then.
  HANDLE own = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (DuplicateHandle(process, static_cast<HANDLE>(pthread_gethandle(worker.native_handle())), process, &own,
                      SYNCHRONIZE, FALSE, 0)) {
    workerHandle = own;
  }
#endif
}

ThreadPool::~ThreadPool() {
  Shutdown(true);
#if defined(_WIN32)
  if (workerHandle != nullptr) CloseHandle(static_cast<HANDLE>(workerHandle));
#endif
}

void ThreadPool::Push(std::function<void()> task, Clock::time_point due) {
  bool wake = false;
  {
    MutexLock lock(queueMutex);
    if (stop) return;  // `task` goes after the lock
    tasks.push_back(Task{std::move(task), due});
    ++queuedTasks;
    // A busy worker takes it next anyway; one waiting for a delayed task's
    // time must run that one now, since this one queues behind it.
    wake = workerWaiting || (workerTimed && due == Clock::time_point());
  }
  // The task is in the queue, which the worker looks at before it sleeps:
  // a wake-up after the lock cannot be missed, and the worker it wakes
  // does not find the lock still held.
  if (wake) condition->notify_one();
}

void ThreadPool::EnqueueAfter(std::chrono::milliseconds delay, std::function<void()> f) {
  Push(std::move(f), Clock::now() + delay);
}

void ThreadPool::Hurry() {
  bool wake = false;
  {
    MutexLock lock(queueMutex);
    hurried = true;
    wake = workerTimed;
  }
  if (wake) condition->notify_one();
}

bool ThreadPool::FrontMayWaitLocked(Clock::time_point now) {
  return !hurried && tasks.size() == 1 && progressWaiters == 0 && tasks.front().due > now;
}

void ThreadPool::Shutdown(bool wait) {
  if (ShutdownPhase() == Phase::kProcessExit) {
    TakeOverFromEndedWorker();
    return;
  }
  {
    MutexLock lock(queueMutex);
    if (!wait) {
      stop = true;
    } else if (!stop) {
      tasks.push_back(Task{[this] {
                             MutexLock stopLock(queueMutex);
                             stop = true;
                           },
                           Clock::time_point()});
      ++queuedTasks;
    }
  }
  condition->notify_all();
  if (!worker.joinable()) return;
  if (std::this_thread::get_id() == workerId) {
    // Refused here rather than left to join, whose refusal some runtimes
    // (ThreadSanitizer's) turn into an abort.
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "ThreadPool::Shutdown on the pool's own worker");
  }
  worker.join();
}

bool ThreadPool::WaitForQueued(std::chrono::milliseconds limit) {
  // At process exit the worker may have died holding the queue lock.
  if (ShutdownPhase() == Phase::kProcessExit || WorkerWasKilled()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(queueMutex);
  // The worker's earlier tasks have all run; whatever is queued waits behind it.
  if (std::this_thread::get_id() == workerId) return tasks.empty();
  const std::uint64_t target = queuedTasks;
  ++progressWaiters;
  if (workerTimed) condition->notify_one();  // a delayed task is among those waited for
  while (finishedTasks < target && !workerEnded.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    lock.WaitFor(*progressed, deadline - now);
  }
  --progressWaiters;
  return finishedTasks >= target;
}

void ThreadPool::SetAfterBatch(std::function<void()> hook) {
  MutexLock lock(queueMutex);
  afterBatch = std::move(hook);
}

namespace {

// A task or the batch hook that throws (out of memory, a file error) loses
// only itself; the worker goes on.
void RunGuarded(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

void ThreadPool::WorkerLoop() {
  MutexLock lock(queueMutex);
  for (;;) {
    while (!stop && tasks.empty()) {
      workerWaiting = true;
      lock.Wait(*condition);
      workerWaiting = false;
    }
    if (stop || tasks.empty()) break;
    const Clock::time_point now = Clock::now();
    if (FrontMayWaitLocked(now)) {
      workerTimed = true;
      lock.WaitFor(*condition, tasks.front().due - now);
      workerTimed = false;
      continue;
    }
    if (tasks.front().due != Clock::time_point()) hurried = false;
    std::function<void()> task = std::move(tasks.front().run);
    tasks.pop_front();
    busy = true;
    // Outside the lock: others may queue meanwhile, the task may queue too.
    lock.Unlock();
    RunGuarded(task);
    task = nullptr;  // its captures go before the task counts as finished
    lock.Lock();
    if (afterBatch && (tasks.empty() || progressWaiters > 0)) {
      // End of a batch, or someone waits for this task: still busy meanwhile.
      lock.Unlock();
      RunGuarded(afterBatch);
      lock.Lock();
    }
    busy = false;
    ++finishedTasks;
    if (progressWaiters > 0) progressed->notify_all();
  }
  workerEnded.store(true);
  if (progressWaiters > 0) progressed->notify_all();
}

bool ThreadPool::WorkerWasKilled() const {
#if defined(_WIN32)
  // The worker sets workerEnded before its thread ends, so a thread that is
  // gone without it was terminated.
  return workerHandle != nullptr && WaitForSingleObject(static_cast<HANDLE>(workerHandle), 0) == WAIT_OBJECT_0 &&
         !workerEnded.load();
#else
  return false;           // nothing ends threads behind the library's back before its destructors run
#endif
}

void ThreadPool::TakeOverFromEndedWorker() {
  if (!worker.joinable()) return;  // already shut down
  std::deque<Task> remaining;
  bool workerWasIdle = false;
  if (ModuleState::LockForTeardown(queueMutex)) {
    stop = true;
    remaining.swap(tasks);
    workerWasIdle = !busy;
    queueMutex.unlock();
  }
  // Neither joined nor detached: detaching takes a lock of the thread
  // library that the ended worker may have died holding (the teardown then
  // waited for ever). The thread object is left to the process's end.
  new std::thread(std::move(worker));
  if (!workerWasIdle) return;
  for (Task& task : remaining) task.run();
  if (afterBatch && !remaining.empty()) afterBatch();  // the batch ends here too
}

}  // namespace NetServer
