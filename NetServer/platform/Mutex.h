// A mutex whose rules the compiler checks: which members it guards, which
// functions must hold it, and which locks may be taken inside which. With
// Clang and -Wthread-safety a breach is a compile error (the clang presets
// make it one); other compilers see plain std::mutex code.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NETSERVER_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define NETSERVER_THREAD_ATTRIBUTE(x)
#endif

// A member read or written only with the mutex held.
#define NETSERVER_GUARDED_BY(m) NETSERVER_THREAD_ATTRIBUTE(guarded_by(m))
// A pointer whose target is read or written only with the mutex held.
#define NETSERVER_PT_GUARDED_BY(m) NETSERVER_THREAD_ATTRIBUTE(pt_guarded_by(m))
// A function called with the mutex held (its name ends in Locked).
#define NETSERVER_REQUIRES(...) NETSERVER_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that takes the mutex itself, so its caller must not hold it.
#define NETSERVER_EXCLUDES(...) NETSERVER_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// Lock order: this mutex is taken after (inside) the ones named.
#define NETSERVER_ACQUIRED_AFTER(...) NETSERVER_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// Lock order: this mutex is taken before (outside) the ones named.
#define NETSERVER_ACQUIRED_BEFORE(...) NETSERVER_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
// A function whose locking the analysis cannot follow (say why beside it).
#define NETSERVER_NO_THREAD_SAFETY_ANALYSIS NETSERVER_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace NetServer {

// std::mutex with the analysis' capability attached. Not recursive.
class NETSERVER_THREAD_ATTRIBUTE(capability("mutex")) Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NETSERVER_THREAD_ATTRIBUTE(acquire_capability()) { mutex_.lock(); }
  void unlock() NETSERVER_THREAD_ATTRIBUTE(release_capability()) { mutex_.unlock(); }
  bool try_lock() NETSERVER_THREAD_ATTRIBUTE(try_acquire_capability(true)) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let it go and take it again
// within the scope (around a call that must run without it), and Wait
// sleeps on a condition variable with it released meanwhile.
class NETSERVER_THREAD_ATTRIBUTE(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& m) NETSERVER_THREAD_ATTRIBUTE(acquire_capability(m)) : lock_(m.mutex_) {}
  ~MutexLock() NETSERVER_THREAD_ATTRIBUTE(release_capability()) = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NETSERVER_THREAD_ATTRIBUTE(release_capability()) { lock_.unlock(); }
  void Lock() NETSERVER_THREAD_ATTRIBUTE(acquire_capability()) { lock_.lock(); }

  // Sleeps on `cond` until woken (spuriously too: callers loop on their
  // condition), the mutex released while asleep and held again on return.
  void Wait(std::condition_variable& cond) { cond.wait(lock_); }

  // The same, for at most `timeout`; false when it ran out.
  template <class Duration>
  bool WaitFor(std::condition_variable& cond, const Duration& timeout) {
    return cond.wait_for(lock_, timeout) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace NetServer
