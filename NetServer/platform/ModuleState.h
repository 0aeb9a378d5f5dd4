// Where the library is in its life, and the pin that keeps it loaded.
// Code that runs from static destructors (the default logger's worker
// shutdown, a host's static server) reads the phase to avoid waiting on
// threads that no longer exist, and asks whether it runs inside the system
// loader, where waiting for a thread to end never returns.
#pragma once

#include <new>
#include <type_traits>

#include "NetServer/platform/Mutex.h"

namespace NetServer {

class ModuleState {
 public:
  enum class Phase {
    kLoaded,       // normal operation; threads can be joined
    kProcessExit,  // the process exits and the system has already ended the library's threads (Windows)
  };

  // The current phase. kLoaded on every platform until the Windows entry point
  // reports a detach at process exit, or the system loader reports that it
  // shuts the process down (then for the entry points of every module,
  // including those of a host's modules that are detached before this one).
  // Thread safe.
  static Phase Current();

  // Windows: true while the calling thread holds the system loader's lock,
  // that is, inside a module's entry point: while a module loads or unloads
  // and its static objects are built or destroyed. A thread cannot end (nor
  // start) until the lock is free, so joining one there waits for ever.
  // Elsewhere false: threads end without the loader. Thread safe.
  static bool InsideLoader();

  // Records a new phase. Called by the library's entry point before the static
  // objects are destroyed; tests may call it too. Thread safe.
  static void Enter(Phase phase);

  // Windows: pins the module that holds this code, so that FreeLibrary never
  // unmaps it while a thread of the library may still run it; it then stays
  // until the process ends. Called before the library starts a thread of its
  // own. Returns false when the pin could not be taken (GetLastError tells
  // why). Elsewhere: does nothing and returns true. Idempotent, thread safe.
  static bool KeepLoadedUntilExit();

  // Locks `mutex`. At process exit, where a thread that the system ended
  // may hold it for ever, it only tries for about 100 ms. Returns whether
  // the caller now holds it (and must unlock it). Thread safe.
  static bool LockForTeardown(Mutex& mutex) NETSERVER_THREAD_ATTRIBUTE(try_acquire_capability(true, mutex));

 private:
  // Windows: the loader is shutting the process down. Elsewhere false.
  static bool LoaderShutsDown();
};

// Holds a T that is left undestroyed when it goes at process exit (Windows).
// The threads the system ended there may have died inside the thread
// library, holding its internal locks or a condition variable's own
// semaphore; destroying a condition variable then spins or waits for ever.
// The process is about to end, so leaving it costs nothing. Elsewhere it is
// destroyed as usual.
template <class T>
class KeptAtExit {
 public:
  KeptAtExit() { new (&storage) T(); }
  ~KeptAtExit() {
    if (ModuleState::Current() != ModuleState::Phase::kProcessExit) Get().~T();
  }
  KeptAtExit(const KeptAtExit&) = delete;
  KeptAtExit& operator=(const KeptAtExit&) = delete;

  T& operator*() { return Get(); }
  T* operator->() { return &Get(); }

 private:
  T& Get() { return *std::launder(reinterpret_cast<T*>(&storage)); }

  typename std::aligned_storage<sizeof(T), alignof(T)>::type storage;
};

}  // namespace NetServer
