// The process-wide holder of the default logger, and LogPrintf, the call
// through which the library writes every log line.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "NetServer/log/ReadGate.h"
#include "NetServer/log/logger.h"
#include "NetServer/platform/Mutex.h"

class Log;

class LoggerManager {
  // The default logger as a Use sees it: set once, then read only.
  struct Installed {
    logger* target;
    Log* log;  // target, when it is a Log itself
  };

 public:
  // The one holder, created on the first call and never destroyed; the
  // logger it holds is released when the library's static objects go.
  // Thread safe.
  static LoggerManager& Instance();

  // A shared copy of the default logger; empty when none is installed.
  // Thread safe.
  std::shared_ptr<logger> Get();

  // Installs `p` (may be empty) as the default logger. The previous one loses
  // the holder's reference, once no line being logged still uses it (see
  // Use), and is destroyed if that was the last. Thread safe, but not from
  // inside a logger's Output.
  void Set(std::shared_ptr<logger> p) NETSERVER_EXCLUDES(setMutex);

  LoggerManager(const LoggerManager&) = delete;
  LoggerManager& operator=(const LoggerManager&) = delete;

  // The default logger for the life of this object, reached without a lock
  // or a shared count: what LogPrintf and LogMessageLine use for each line.
  // Set waits for every Use that may hold the logger it replaces before
  // that logger can go, so a Use is short and calls no Set. The thread that
  // made it.
  class Use {
   public:
    explicit Use(LoggerManager& manager);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // The default logger; null when none is installed.
    logger* Target() const { return installed != nullptr ? installed->target : nullptr; }
    // The same when it is a Log itself (not a class derived from it), else null.
    Log* AsLog() const { return installed != nullptr ? installed->log : nullptr; }

   private:
    friend class LoggerManager;
    LoggerManager& manager;
    NetServer::ReadGate::Ticket ticket;
    const Installed* installed;
  };

 private:
  LoggerManager() = default;
  ~LoggerManager() = default;

  // Serialises Set; Get's copy is taken atomically without it.
  NetServer::Mutex setMutex;
  std::shared_ptr<logger> defaultLogger;
  // What a Use sees of the default logger; replaced by Set and freed once
  // no Use may hold it.
  std::atomic<const Installed*> installed{nullptr};
  NetServer::ReadGate gate;
};

// Formats `format` printf-style and hands the text to the default logger at
// LOG_DEBUG. Does nothing, before any formatting, when no default logger is
// installed; null or empty formats produce no message. Thread safe.
void LogPrintf(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The line of one message received or sent, at LOG_DEBUG:
//   IP:<ip>, <what>:<length>,<text>
// where the text is the first `shown` bytes at `body`, cut at the first
// zero byte (`body` may be null; it is then empty). The same line as
// LogPrintf("IP:%s, <what>:%d,%.*s", ...) gives, without a format pass for
// the file logger. Does nothing when no default logger is installed.
// Thread safe.
void LogMessageLine(const char* what, const std::string& ip, int length, const char* body, std::size_t shown);

namespace NetServer {

// Waits, at most 2 seconds, until every message queued on the
// default logger before the call has been written, when that logger is a Log;
// other loggers write at once and there is nothing to wait for. Meant for the
// points where a host stops or destroys its server, so that lines queued then
// are not left to the process's exit (where Windows has already ended the
// worker). A log file that failed is tried again at once after those
// messages, so its lost-lines note is written if it can be. True when nothing is left queued, false on timeout; never
// waits on the logging worker itself (see Log::Drain). Thread safe.
bool DrainDefaultLogger();

}  // namespace NetServer
