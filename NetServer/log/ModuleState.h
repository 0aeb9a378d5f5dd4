// Where the library is in its life: loaded, being unloaded, or being torn
// down because the process exits. Code that runs from static destructors
// (the default logger's worker shutdown) reads it to avoid waiting on
// threads that can no longer make progress.
#pragma once

namespace NetServer {

class ModuleState {
 public:
  enum class Phase {
    kLoaded,       // normal operation; threads can be joined
    kUnloading,    // the library is unloaded while the process goes on (Windows: loader lock held)
    kProcessExit,  // the process exits and the system has already ended the library's threads (Windows)
  };

  // The current phase. kLoaded on every platform until the Windows entry point
  // reports a detach. Thread safe.
  static Phase Current();

  // Records a new phase. Called by the library's entry point before the static
  // objects are destroyed; tests may call it too. Thread safe.
  static void Enter(Phase phase);
};

}  // namespace NetServer
