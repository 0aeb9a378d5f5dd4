#include "NetServer/log/ModuleState.h"

#include <atomic>
#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace NetServer {

namespace {

// Constant-initialised, so it is valid before and after every dynamic
// initialiser and destructor of the library.
std::atomic<int> g_phase{static_cast<int>(ModuleState::Phase::kLoaded)};
#if defined(_WIN32)
std::atomic<bool> g_pinned{false};
#endif

constexpr int kExitLockTries = 100;  // 1 ms apart

}  // namespace

ModuleState::Phase ModuleState::Current() { return static_cast<Phase>(g_phase.load()); }

void ModuleState::Enter(Phase phase) { g_phase.store(static_cast<int>(phase)); }

bool ModuleState::KeepLoadedUntilExit() {
#if defined(_WIN32)
  if (g_pinned.load()) return true;
  // Any address inside this module names it. A pinned module ignores every
  // later FreeLibrary; pinning twice (two racing first callers) is harmless.
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&g_pinned), &self)) {
    return false;
  }
  g_pinned.store(true);
#endif
  return true;
}

bool ModuleState::LockForTeardown(std::unique_lock<std::mutex>& lock) {
  if (Current() != Phase::kProcessExit) {
    lock.lock();
    return true;
  }
  for (int i = 0; i < kExitLockTries; ++i) {
    if (lock.try_lock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace NetServer

#if defined(_WIN32)
// The runtime's start-up code calls this entry point before it runs the DLL's
// static destructors on DLL_PROCESS_DETACH, so the phase is known to them.
// A non-null `reserved` on detach means the process is exiting: the system
// has then already terminated every other thread. A null one means
// FreeLibrary; once the library has started a thread it is pinned and that
// detach never comes, so before that there is no thread to take care of.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    NetServer::ModuleState::Enter(NetServer::ModuleState::Phase::kProcessExit);
  }
  return TRUE;
}
#endif
