// Host program for log_exit_test: loads a plugin that uses the library,
// logs through it and unloads it right away, which unloads the library with
// lines still queued. Then the process goes on for a while: a logging worker
// left running in the unloaded code would crash it.
//
//   log_unload_host PLUGIN_PATH TOKEN COUNT
//
// Exit codes: 0 fine, 2 usage, 3 plugin not loaded, 4 entry point missing,
// 5 unload failed, 6 the library stayed loaded (Windows).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using RunFunction = void (*)(const char* token, int count);

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PLUGIN_PATH TOKEN COUNT\n", argv[0]);
    return 2;
  }
  const char* token = argv[2];
  const int count = std::atoi(argv[3]);
#if defined(_WIN32)
  HMODULE plugin = LoadLibraryA(argv[1]);
  if (plugin == nullptr) return 3;
  auto run = reinterpret_cast<RunFunction>(reinterpret_cast<void*>(GetProcAddress(plugin, "LogUnloadPluginRun")));
  if (run == nullptr) return 4;
  run(token, count);
  if (!FreeLibrary(plugin)) return 5;
  if (GetModuleHandleA("NetServer.dll") != nullptr) return 6;
#else
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto run = reinterpret_cast<RunFunction>(dlsym(plugin, "LogUnloadPluginRun"));
  if (run == nullptr) return 4;
  run(token, count);
  if (dlclose(plugin) != 0) return 5;
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
