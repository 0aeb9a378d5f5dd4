// Plugin for log_unload_host: a module that uses the library, so that
// unloading it unloads the library too while the process goes on.
#include <memory>

#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"

#if defined(_WIN32)
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Installs the default logger as the library's first server object does and
// queues `count` lines; returns at once, without waiting for them.
PLUGIN_EXPORT void LogUnloadPluginRun(const char* token, int count) {
  if (!LoggerManager::Instance().Get()) {
    auto log = std::make_shared<Log>("log_unload_host", true);
    log->SetLevel(logger::LOG_DEBUG);
    LoggerManager::Instance().Set(log);
  }
  for (int i = 0; i < count; ++i) LogPrintf("unload host %s line %d", token, i);
}
