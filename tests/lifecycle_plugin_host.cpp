// Host program for lifecycle_test: loads lifecycle_plugin, whose CNetServer
// lives at namespace scope, starts it on 127.0.0.1:PORT and waits until it
// has echoed a message. It does not link the library itself: the plugin
// brings it in, as a host's plugin would.
//
//   lifecycle_plugin_host PLUGIN_PATH PORT unload|stop-unload|exit
//
// unload: unloads the plugin without Stop, checks that the port no longer
// listens (unless the system keeps the plugin loaded) and returns. stop-unload: the same after the plugin's Stop.
// exit: returns from main with the plugin loaded and its server running.
//
// Exit codes: 0 fine, 2 usage, 3 plugin not loaded, 4 entry point missing,
// 5 Start failed, 6 no message echoed within 60 s, 7 unload failed, 8 the
// port still listened 10 s after the unload.
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "PortProbe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using IntFunction = int (*)();
using VoidFunction = void (*)();

using testing_support::Listening;

#if defined(_WIN32)
using Module = HMODULE;
Module Load(const char* path) { return LoadLibraryA(path); }
void* Symbol(Module m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }
bool Unload(Module m) { return FreeLibrary(m) != 0; }
bool StillLoaded(const char*) { return false; }  // a plugin that is not pinned goes
void SetPort(const char* port) { SetEnvironmentVariableA("LIFECYCLE_PLUGIN_PORT", port); }
#else
using Module = void*;
Module Load(const char* path) {
  Module m = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) std::fprintf(stderr, "%s\n", dlerror());
  return m;
}
void* Symbol(Module m, const char* name) { return dlsym(m, name); }
bool Unload(Module m) { return dlclose(m) == 0; }
// The dynamic linker may keep a module loaded after dlclose (under
// AddressSanitizer it does); its static objects then live until exit.
bool StillLoaded(const char* path) {
  Module m = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (m == nullptr) return false;
  dlclose(m);
  return true;
}
void SetPort(const char* port) { setenv("LIFECYCLE_PLUGIN_PORT", port, 1); }
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PLUGIN_PATH PORT unload|stop-unload|exit\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  const std::string mode = argv[3];
  SetPort(argv[2]);
  Module plugin = Load(argv[1]);
  if (plugin == nullptr) return 3;
  auto start = reinterpret_cast<IntFunction>(Symbol(plugin, "LifecyclePluginStart"));
  auto echoes = reinterpret_cast<IntFunction>(Symbol(plugin, "LifecyclePluginEchoes"));
  auto stop = reinterpret_cast<VoidFunction>(Symbol(plugin, "LifecyclePluginStop"));
  if (start == nullptr || echoes == nullptr || stop == nullptr) return 4;
  if (start() != 0) return 5;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (echoes() == 0) {
    if (Clock::now() >= deadline) return 6;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (mode == "exit") return 0;  // the plugin stays loaded, its server running
  if (mode == "stop-unload") stop();
  if (!Unload(plugin)) return 7;
  if (StillLoaded(argv[1])) {
    std::fprintf(stderr, "the plugin stays loaded after the unload: its server ends with the process\n");
    return 0;
  }
  const auto gone = Clock::now() + std::chrono::seconds(10);
  while (Listening(port)) {
    if (Clock::now() >= gone) return 8;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The host goes on for a while, as hosts do: the library's own thread is
  // still finishing the server's teardown once the port is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}
