// Plugin for lifecycle_plugin_host: a module with a CNetServer at namespace
// scope, as a host's plugin may have one. It is constructed while the module
// loads and destroyed while it unloads (or at process exit), both inside the
// system loader. Its port comes from the environment variable
// LIFECYCLE_PLUGIN_PORT (0 or unset: one the system chooses). It echoes every message to its sender.
#include <atomic>
#include <cstdlib>
#include <string>

#include "NetServer/NetServer.h"

#if defined(_WIN32)
#include <windows.h>
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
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

void NETSERVER_STDCALL OnConn(const std::string&) {}
void NETSERVER_STDCALL OnDisConn(const std::string&) {}
void NETSERVER_STDCALL OnRecv(const std::string& ip, const char* data, int len) {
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

// Stops the server, the clean way before unloading.
PLUGIN_EXPORT void LifecyclePluginStop() { g_server.Stop(); }
