#include "NetServer/log/ModuleState.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace NetServer {

namespace {

// Constant-initialised, so it is valid before and after every dynamic
// initialiser and destructor of the library.
std::atomic<int> g_phase{static_cast<int>(ModuleState::Phase::kLoaded)};

}  // namespace

ModuleState::Phase ModuleState::Current() { return static_cast<Phase>(g_phase.load()); }

void ModuleState::Enter(Phase phase) { g_phase.store(static_cast<int>(phase)); }

}  // namespace NetServer

#if defined(_WIN32)
// The runtime's start-up code calls this entry point before it runs the DLL's
// static destructors on DLL_PROCESS_DETACH, so the phase is known to them.
// A non-null `reserved` on detach means the process is exiting: the system
// has then already terminated every other thread. A null one means
// FreeLibrary: the other threads still run, but the loader lock is held.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    NetServer::ModuleState::Enter(reserved != nullptr ? NetServer::ModuleState::Phase::kProcessExit
                                                      : NetServer::ModuleState::Phase::kUnloading);
  }
  return TRUE;
}
#endif
