// Host program for log_exit_test: loads a plugin holding the library's code
// (log_module), logs through it and unloads it right away with lines still
// queued. On Windows the library's code has pinned its module when it
// started its logging worker, so it stays loaded and the worker goes on
// writing; on Linux unloading the plugin unloads that code, whose teardown
// writes the queued lines. Either way the host then waits, bounded, until
// every line is in the log file.
//
//   log_unload_host PLUGIN_PATH TOKEN COUNT LOG_FILE
//
// Exit codes: 0 fine, 2 usage, 3 plugin not loaded, 4 entry point missing,
// 5 unload failed, 6 the library was unloaded (Windows), 7 lines missing
// from LOG_FILE after the wait.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "log_module.h"

namespace {

// Longer than any worker needs for the lines, shorter than the test's limit.
constexpr auto kLinesWait = std::chrono::seconds(8);

int CountLines(const std::string& file, const std::string& token) {
  std::ifstream in(file, std::ios::binary);
  const std::string marker = "unload host " + token + " line ";
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PLUGIN_PATH TOKEN COUNT LOG_FILE\n", argv[0]);
    return 2;
  }
  const char* token = argv[2];
  const int count = std::atoi(argv[3]);
  const std::string logFile = argv[4];
#if defined(_WIN32)
  HMODULE plugin = LoadLibraryA(argv[1]);
  if (plugin == nullptr) return 3;
  auto run = reinterpret_cast<LogModuleRunFunction>(reinterpret_cast<void*>(GetProcAddress(plugin, "LogModuleRun")));
  if (run == nullptr) return 4;
  run("log_unload_host", "unload host", token, count);
  if (!FreeLibrary(plugin)) return 5;
  if (GetModuleHandleA(argv[1]) == nullptr) return 6;
#else
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto run = reinterpret_cast<LogModuleRunFunction>(dlsym(plugin, "LogModuleRun"));
  if (run == nullptr) return 4;
  run("log_unload_host", "unload host", token, count);
  if (dlclose(plugin) != 0) return 5;
#endif
  const auto deadline = std::chrono::steady_clock::now() + kLinesWait;
  int written = CountLines(logFile, token);
  while (written < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    written = CountLines(logFile, token);
  }
  if (written < count) {
    std::fprintf(stderr, "%d of %d lines written\n", written, count);
    return 7;
  }
  return 0;
}
