// Plugin for lifecycle_plugin_host: a module with a CNetServer at namespace
// scope, as a host's plugin may have one. It is constructed while the module
// loads and destroyed while it unloads (or at process exit), both inside the
// system loader. Its port comes from the environment variable
// LIFECYCLE_PLUGIN_PORT (0 or unset: one the system chooses). It echoes every message to its sender,
// except three whose callback does not return at once, so that the module
// can be unloaded while the callback is in progress:
//   hold          waits until LifecyclePluginRelease (at most 120 s)
//   start-thread  the same, then starts a thread and waits for its end
//   load-library  the same, then loads a system library
// (hold is what lifecycle_test uses; the other two show an unload without
// Stop that hangs when the callback needs the loader's lock after the
// unload has begun).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "NetServer/NetServer.h"

#if defined(_WIN32)
#include <windows.h>
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

int PortFromEnvironment() {
#if defined(_WIN32)
  char text[16] = {};
  if (GetEnvironmentVariableA("LIFECYCLE_PLUGIN_PORT", text, sizeof text) == 0) return 0;
  return std::atoi(text);
#else
  const char* text = std::getenv("LIFECYCLE_PLUGIN_PORT");
  return text != nullptr ? std::atoi(text) : 0;
#endif
}

CNetServer g_server("127.0.0.1", PortFromEnvironment());
std::atomic<int> g_echoes{0};
std::atomic<bool> g_holding{false};
std::atomic<bool> g_released{false};

void Hold() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!g_released.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void LoadSystemLibrary() {
#if defined(_WIN32)
  if (HMODULE m = LoadLibraryA("version.dll")) FreeLibrary(m);
#else
  if (void* m = dlopen("libm.so.6", RTLD_NOW)) dlclose(m);
#endif
}

void NETSERVER_STDCALL OnConn(const std::string&) {}
void NETSERVER_STDCALL OnDisConn(const std::string&) {}
void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
  const std::string body(data, static_cast<std::size_t>(len));
  if (body == "hold" || body == "start-thread" || body == "load-library") {
    g_holding = true;
    Hold();
    if (body == "start-thread") std::thread([] {}).join();
    if (body == "load-library") LoadSystemLibrary();
    return;
  }
  if (g_server.Write(ip, data, len) == 0) ++g_echoes;
}

}  // namespace

// Sets the callbacks and starts the server; returns Start's result.
PLUGIN_EXPORT int LifecyclePluginStart() {
  g_server.SetConnFunc(OnConn);
  g_server.SetDisConnFunc(OnDisConn);
  g_server.SetRecvFunc(OnRecv);
  return g_server.Start();
}

// The port the server listens on (0 when none).
PLUGIN_EXPORT int LifecyclePluginPort() { return g_server.LocalPort(); }

// Messages echoed so far.
PLUGIN_EXPORT int LifecyclePluginEchoes() { return g_echoes.load(); }

// 1 once a callback that does not return at once has begun.
PLUGIN_EXPORT int LifecyclePluginHolding() { return g_holding.load() ? 1 : 0; }

// Lets the "hold" callback return.
PLUGIN_EXPORT void LifecyclePluginRelease() { g_released = true; }

// Stops the server, the clean way before unloading.
PLUGIN_EXPORT void LifecyclePluginStop() { g_server.Stop(); }
