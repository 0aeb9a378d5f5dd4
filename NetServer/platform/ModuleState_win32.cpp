// Module life on Windows: the pin that keeps the DLL loaded and the entry
// point that reports process exit.
#include <windows.h>

#include <atomic>

#include "NetServer/platform/ModuleState.h"

namespace NetServer {

namespace {
std::atomic<bool> g_pinned{false};
}  // namespace

bool ModuleState::KeepLoadedUntilExit() {
  if (g_pinned.load()) return true;
  // Any address inside this module names it. A pinned module ignores every
  // later FreeLibrary; pinning twice (two racing first callers) is harmless.
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&g_pinned), &self)) {
    return false;
  }
  g_pinned.store(true);
  return true;
}

}  // namespace NetServer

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
