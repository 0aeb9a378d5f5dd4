#include "NetServer/log/LogControl.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

LogControl& LogControl::Instance() {
  static LogControl holder;
  return holder;
}

bool LogControl::Override(const LogSettings& replacement) {
  MutexLock lock(mutex);
  if (settled) return false;
  settings = replacement;
  overridden = true;
  return true;
}

LogSettings LogControl::Proposed() {
  MutexLock lock(mutex);
  return settled || overridden ? settings : FromEnvironmentLocked();
}

// The environment's settings; what cannot be read there is reported the
// first time only.
LogSettings LogControl::FromEnvironmentLocked() {
  std::string problems;
  LogSettings read = LogSettings::FromEnvironment(problems);
  if (!reportedEnvironment && !problems.empty()) std::fputs(problems.c_str(), stderr);
  reportedEnvironment = true;
  return read;
}

// Below the executable's directory, unless that cannot be made or is not
// the process's own (a program installed in a folder of another user, an
// interpreter's folder): then below the user's state folder, where the
// user may write. Without one the default stays, and the file's own
// failure is reported.
std::string LogControl::DefaultRootLocked() {
  std::string moduleDir;
  platform::GetModuleDir(moduleDir);  // on failure the path starts at the root
  const std::string preferred = Log::DefaultRoot(moduleDir);
  std::string reason;
  if (platform::MakeDirs(preferred, reason)) {
    reason = platform::CheckOwnFolder(preferred);
    if (reason.empty()) return preferred;
    reason = "refused: " + reason;
  }
  std::string state;
  if (!platform::UserStateDir(state)) return preferred;
  const std::string fallback = state + "/netserver";
  std::fprintf(stderr, "NetServer: cannot use the log folder %s (%s); writing the log below %s instead\n",
               preferred.c_str(), reason.c_str(), fallback.c_str());
  return fallback;
}

void LogControl::InstallDefaultLog() {
  MutexLock lock(mutex);
  if (!settled) {
    if (!overridden) settings = FromEnvironmentLocked();
    // Fixed here, so that a later change of the working directory does not
    // move the log.
    settings.dir = platform::AbsolutePath(settings.dir);
    settled = true;
    perMessageLines.store(settings.lines == LogSettings::Lines::kAll);
    bodyLimit.store(settings.bodyLimit);
  }
  if (settings.lines == LogSettings::Lines::kOff || LoggerManager::Instance().Get()) return;
  try {
    if (root.empty()) root = settings.dir.empty() ? DefaultRootLocked() : settings.dir;
    const LineClock clock = settings.utc ? LineClock::kUtc : LineClock::kLocal;
    auto log = std::make_shared<Log>("netcommlog", root, settings.maxFileSize, settings.maxFiles, settings.keepFree,
                                     clock);
    log->SetLevel(logger::LOG_DEBUG);
    LoggerManager::Instance().Set(log);
  } catch (const std::exception& e) {
    // No thread or no memory for the logger: the server works without it,
    // and the next server tries again.
    if (!reportedFailure) std::fprintf(stderr, "NetServer: running without a log (%s)\n", e.what());
    reportedFailure = true;
  }
}

}  // namespace NetServer
