// Module life on Windows: the pin that keeps the DLL loaded, what the
// system loader is doing, and the entry point that reports process exit.
#include <windows.h>
#include <winternl.h>

#include <atomic>

#include "NetServer/platform/ModuleState.h"

namespace NetServer {

namespace {

std::atomic<bool> g_pinned{false};

// The loader's lock, a critical section whose address the process
// environment block holds at a fixed offset on every Windows version (and
// under Wine): 0xA0 in a 32-bit process, 0x110 in a 64-bit one.
const RTL_CRITICAL_SECTION* LoaderLock() {
  // The thread block is read through the segment register; the compiler
  // takes that read for an access to an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  const auto* peb = reinterpret_cast<const char*>(NtCurrentTeb()->ProcessEnvironmentBlock);
#pragma GCC diagnostic pop
  const std::size_t offset = sizeof(void*) == 4 ? 0xA0 : 0x110;
  return *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(peb + offset);
}

using ShutdownQuery = BOOLEAN(WINAPI*)();

// ntdll's RtlDllShutdownInProgress: true once the process has begun to exit
// and the system has ended every thread but the exiting one. Looked up while
// the library loads, so that asking never takes a lock.
ShutdownQuery LookUpShutdownQuery() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<ShutdownQuery>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
}

const ShutdownQuery g_shutdownQuery = LookUpShutdownQuery();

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

bool ModuleState::InsideLoader() {
  const RTL_CRITICAL_SECTION* lock = LoaderLock();
  return lock != nullptr &&
         lock->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

bool ModuleState::LoaderShutsDown() { return g_shutdownQuery != nullptr && g_shutdownQuery() != FALSE; }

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
