// The file logger: every message is written asynchronously, in call order, by
// the worker of its own ThreadPool, through a spdlog file logger, into
//   <host executable's directory>/Trade/log/vexmora_agent/agent_YYYYMMDD/<name>.log
// with the date of the Log's creation. Lines use spdlog's default layout,
//   [YYYY-MM-DD HH:MM:SS.mmm] [<name>] [debug] text
// Callers append their messages to a batch under a short lock; the worker
// takes the whole batch at once, writes it and flushes the file before it
// takes the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "NetServer/log/LineBatch.h"
#include "NetServer/log/logger.h"

namespace spdlog {
class logger;
}
class ThreadPool;

class Log : public logger {
 public:
  static constexpr std::size_t kMaxFileSize = 0x6400000;  // 104857600 bytes
  static constexpr std::size_t kMaxFiles = 1000;

  // A logger registered under `name`, writing below the host executable's
  // directory: with `bySize` one file rotated at kMaxFileSize bytes keeping up
  // to kMaxFiles older files, otherwise one file per day. Creates the missing
  // directories. Throws spdlog's exception when the file cannot be opened or
  // `name` is already registered; the worker is then ended again. Any thread.
  Log(const std::string& name, bool bySize);

  // The same below `moduleDir` instead of the executable's directory, rotating
  // at `maxFileSize` bytes (used by tests and tools). Any thread.
  Log(const std::string& name, bool bySize, const std::string& moduleDir, std::size_t maxFileSize);

  // Empties spdlog's registry, then writes every message queued so far and ends
  // the worker before returning. Must not run on the worker.
  ~Log() override;

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Sets the file logger's level to `level` (1..5; other values
  // are ignored). Applies to every message written afterwards, including those
  // already queued. Thread safe.
  void SetLevel(LogLevelType level) override;

  // Queues `text` (copied) at `level` and returns without waiting for the file.
  // Messages below the file logger's level, or with a level outside 1..5, are
  // dropped when their turn comes. `text` is never used as a format.
  // Thread safe.
  void Output(LogLevelType level, const std::string& text) override;

  // Waits at most `limit` until every message queued before the call has been
  // written (or dropped by its level). True when that happened; false on
  // timeout and, at once, when the worker no longer exists (Windows process
  // exit). On the worker itself it never waits: true when no message is
  // queued behind the caller. Queues nothing. Thread safe.
  bool Drain(std::chrono::milliseconds limit);

  // The log file below `moduleDir` for the local `date` (only its year, month
  // and day are read): moduleDir + "/Trade/log/vexmora_agent/agent_YYYYMMDD/"
  // + name + ".log". Thread safe.
  static std::string FilePath(const std::string& moduleDir, const std::tm& date, const std::string& name);

 protected:
  // The worker that writes this logger's messages; work queued on it runs
  // after every message queued before it. Thread safe.
  ThreadPool& Pool();

 private:
  void Init(const std::string& name, bool bySize, const std::string& moduleDir, std::size_t maxFileSize);
  void WriteBatch();
  void Write(int level, const char* text, std::size_t size);

  std::string name;
  std::shared_ptr<spdlog::logger> fileLogger;
  // Messages not yet taken by the worker, and whether a task that will take
  // them is queued on the pool; both under lineMutex. A message joins the
  // batch whose task is already queued, so work queued on the pool still
  // runs after every message queued before it.
  std::mutex lineMutex;
  LineBatch pending;
  bool batchQueued = false;
  // The batch being written, on the worker only.
  LineBatch writing;
  // Declared last: released first, while the file logger is still there.
  std::shared_ptr<ThreadPool> pool;
};
