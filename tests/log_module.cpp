// The library's logging in a module of its own, for log_exit_host (which
// links it) and log_unload_host (which loads and unloads it): the library's
// code is built into this module from the internal archive, so its teardown
// runs when this module ends, as it does for NetServer.dll or
// libNetServer.so, whose exports do not include the logging classes.
#include "log_module.h"

#include <memory>
#include <string>

#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"

// Installs the default logger named `name`, as the library's first server
// object does with its own, unless one is installed, and queues `count`
// lines "<prefix> <token> line N"; returns at once, without waiting for them.
LOG_MODULE_API void LogModuleRun(const char* name, const char* prefix, const char* token, int count) {
  if (!LoggerManager::Instance().Get()) {
    auto log = std::make_shared<Log>(name, true);
    log->SetLevel(logger::LOG_DEBUG);
    LoggerManager::Instance().Set(log);
  }
  for (int i = 0; i < count; ++i) LogPrintf("%s %s line %d", prefix, token, i);
}

// Waits (bounded) until the default logger has written every queued line.
LOG_MODULE_API bool LogModuleDrain() { return NetServer::DrainDefaultLogger(); }
