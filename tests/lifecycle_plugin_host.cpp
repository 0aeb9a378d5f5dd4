// Host program for lifecycle_test: loads lifecycle_plugin, whose CNetServer
// lives at namespace scope, starts it on 127.0.0.1:PORT and waits until it
// has echoed a message. It does not link the library itself: the plugin
// brings it in, as a host's plugin would.
//
//   lifecycle_plugin_host PLUGIN_PATH PORT unload|stop-unload|exit|cycles
//   lifecycle_plugin_host PLUGIN_PATH PORT unload-held LOG_FILE
//
// unload: unloads the plugin without Stop, checks that the port no longer
// listens (unless the system keeps the plugin loaded) and returns. stop-unload: the same after the plugin's Stop.
// exit: returns from main with the plugin loaded and its server running.
// cycles: loads, serves and unloads the plugin without Stop kCycles times
// (PORT unused: each server listens on a port the system chooses), a client
// of its own sending and receiving echoes and still connected at the
// unload; then the process must hold no more threads and handles than
// after the first cycle, and at most one thread more than before the first
// load (the library's log writer, where the library stays loaded).
// unload-held: waits until a client's message has begun a callback that
// does not return at once (lifecycle_plugin's "hold"), then unloads the
// plugin without Stop while it is in progress. A thread of the host lets
// the callback return once the library's report of the wait is in the log
// file LOG_FILE (Windows; elsewhere, where the library cannot tell that it
// runs inside the loader, 1.5 s into the unload). The unload must return
// only after that.
//
// Exit codes: 0 fine, 2 usage, 3 plugin not loaded, 4 entry point missing,
// 5 Start failed, 6 no message echoed within 60 s, 7 unload failed, 8 the
// port still listened 10 s after the unload, 9 threads left after the
// cycles, 10 handles left after the cycles, 11 no report of the wait in
// the log within 10 s of the unload, 12 the unload returned while the
// callback was held.
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/Ports.h"
#include "support/ProcessInfo.h"
#include "support/Wait.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using IntFunction = int (*)();
using VoidFunction = void (*)();

using testing_support::HandleCount;
using testing_support::Listening;
using testing_support::ThreadCount;

constexpr int kCycles = 30;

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

// Waits, at most 10 s, until the port no longer listens.
bool StopsListening(unsigned short port) {
  return testing_support::WaitUntil([&] { return !Listening(port); }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(10));
}

// Waits, at most 10 s, until the process has at most `threads` threads;
// returns the count then.
long SettleThreads(long threads) {
  const auto limit = Clock::now() + std::chrono::seconds(10);
  long now = ThreadCount();
  while (now > threads && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ThreadCount();
  }
  return now;
}

// Sends `count` numbered messages through `client` and reads their echoes;
// true when every echo came back.
bool Traffic(asio::ip::tcp::socket& client, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string body = "cycle message " + std::to_string(i);
    // Header and body in one write: as two, the body waits (Nagle) for
    // the peer's delayed acknowledgement of the header, some 40 ms a
    // message, most of this test's time.
    std::string frame(4, '\0');
    frame[0] = static_cast<char>(body.size());
    frame += body;
    asio::error_code ec;
    asio::write(client, asio::buffer(frame), ec);
    unsigned char header[4] = {};
    if (!ec) asio::read(client, asio::buffer(header), ec);
    std::string echo(header[0], '\0');
    if (!ec) asio::read(client, asio::buffer(&echo[0], echo.size()), ec);
    if (ec || echo != body) return false;
  }
  return true;
}

int Cycles(const char* path) {
  const long threadsAtStart = ThreadCount();
  const long handlesAtStart = HandleCount();
  long threadsAfterFirst = 0;
  long handlesAfterFirst = 0;
  SetPort("0");
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Module plugin = Load(path);
    if (plugin == nullptr) return 3;
    auto start = reinterpret_cast<IntFunction>(Symbol(plugin, "LifecyclePluginStart"));
    auto localPort = reinterpret_cast<IntFunction>(Symbol(plugin, "LifecyclePluginPort"));
    if (start == nullptr || localPort == nullptr) return 4;
    if (start() != 0) return 5;
    const auto port = static_cast<unsigned short>(localPort());
    {
      asio::io_context io;
      asio::ip::tcp::socket client(io);
      asio::error_code ec;
      client.open(asio::ip::tcp::v4(), ec);
      if (!ec) client.bind({asio::ip::make_address_v4("127.0.0." + std::to_string(20 + cycle)), 0}, ec);
      if (!ec) client.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (ec || !Traffic(client, 20)) return 6;
      if (!Unload(plugin)) return 7;  // the client is still connected
      if (StillLoaded(path)) {
        std::fprintf(stderr, "the plugin stays loaded after the unload: its server ends with the process\n");
        return 0;
      }
      if (!StopsListening(port)) return 8;
    }
    if (cycle == 0) {
      threadsAfterFirst = SettleThreads(threadsAtStart + 1);
      handlesAfterFirst = HandleCount();
    }
  }
  const long threadsAfter = SettleThreads(threadsAfterFirst);
  const long handlesAfter = HandleCount();
  std::printf(
      "[figures] plugin cycles: threads %ld before the first load, %ld after 1 cycle, %ld after %d; "
      "handles %ld, %ld, %ld\n",
      threadsAtStart, threadsAfterFirst, threadsAfter, kCycles, handlesAtStart, handlesAfterFirst, handlesAfter);
  std::fflush(stdout);
  if (threadsAfter > threadsAfterFirst || threadsAfter > threadsAtStart + 1) return 9;
  // A few handles of the system's own (under Wine) come and go; one left
  // per cycle would be 29.
  if (handlesAfter > handlesAfterFirst + 10) return 10;
  return 0;
}

#if defined(_WIN32)
// True when the log file `path` holds the library's report of a stop that
// waits inside the loader. Read through the system alone: this runs while
// another thread holds the loader lock, and a first use of the C++
// library's files or streams there may wait for that lock.
bool ReportLogged(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text.find("Unload wait:") != std::string::npos;
}
#endif

int UnloadHeld(Module plugin, const std::string& logFile) {
  auto holding = reinterpret_cast<IntFunction>(Symbol(plugin, "LifecyclePluginHolding"));
  auto release = reinterpret_cast<VoidFunction>(Symbol(plugin, "LifecyclePluginRelease"));
  if (holding == nullptr || release == nullptr) return 4;
  if (!testing_support::WaitUntil([&] { return holding() == 1; }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(2))) {
    return 6;
  }
  std::atomic<bool> running{false};
  std::atomic<bool> unloading{false};
  std::atomic<bool> released{false};
  std::atomic<bool> returned{false};
  bool reported = false;
  Clock::time_point unloadAt;
  Clock::time_point releasedAt;
  // Runs while the main thread is inside the unload: the plugin's code is
  // still mapped until its static objects are destroyed.
  std::thread releaser([&] {
    running = true;
    while (!unloading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
#if defined(_WIN32)
    reported = testing_support::WaitUntil([&] { return ReportLogged(logFile); }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(20));
#else
    (void)logFile;
    reported = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
#endif
    releasedAt = Clock::now();
    released = true;
    // Into the plugin only while the unload still runs (an unload that did
    // not wait has failed already, and the plugin's code may be gone).
    if (!returned.load()) release();
  });
  // A thread that has not yet begun to run needs the loader lock to begin
  // (Windows), which the unload holds.
  while (!running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  unloadAt = Clock::now();
  unloading = true;
  const bool unloaded = Unload(plugin);
  returned = true;
  const auto returnedAt = Clock::now();
  const bool early = !released.load();
  releaser.join();
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("[figures] plugin unload-held: the unload took %lld ms, the callback was let go %lld ms into it\n",
              ms(returnedAt - unloadAt), ms(releasedAt - unloadAt));
  std::fflush(stdout);
  if (!unloaded) return 7;
  if (early) return 12;
  return reported ? 0 : 11;
}

}  // namespace

int main(int argc, char** argv) {
  const bool held = argc == 5 && std::strcmp(argv[3], "unload-held") == 0;
  if (argc != 4 && !held) {
    std::fprintf(stderr, "usage: %s PLUGIN_PATH PORT unload|stop-unload|exit|cycles\n", argv[0]);
    std::fprintf(stderr, "       %s PLUGIN_PATH PORT unload-held LOG_FILE\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[3], "cycles") == 0) return Cycles(argv[1]);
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
  if (held) return UnloadHeld(plugin, argv[4]);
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
