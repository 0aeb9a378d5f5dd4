#include "NetServer/log/Log.h"

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "NetServer/platform/Platform.h"
#include "NetServer/platform/ModuleState.h"
#include "NetServer/log/RotatingFileSink.h"
#include "NetServer/log/ThreadPool.h"

namespace {

// The first call of spdlog's registry creates it, and it is destroyed in the
// reverse order of creation. Creating it while the library loads makes it
// outlive the LoggerManager holder (created on first use, later), so the
// default Log can still drop its registration when the holder destroys it.
const bool g_registryReady = (spdlog::details::registry::instance(), true);

bool MapLevel(logger::LogLevelType level, spdlog::level::level_enum& mapped) {
  switch (level) {
    case logger::LOG_DEBUG:
      mapped = spdlog::level::debug;
      return true;
    case logger::LOG_INFO:
      mapped = spdlog::level::info;
      return true;
    case logger::LOG_WARNING:
      mapped = spdlog::level::warn;
      return true;
    case logger::LOG_ERROR:
      mapped = spdlog::level::err;
      return true;
    case logger::LOG_FATAL:
      mapped = spdlog::level::critical;
      return true;
  }
  return false;
}

std::string HostModuleDir() {
  std::string dir;
  NetServer::platform::GetModuleDir(dir);  // on failure the path starts at the root
  return dir;
}

}  // namespace

constexpr std::size_t Log::kMaxFileSize;
constexpr std::size_t Log::kMaxFiles;

Log::Log(const std::string& name, bool bySize) : Log(name, bySize, HostModuleDir(), kMaxFileSize) {}

Log::Log(const std::string& name, bool bySize, const std::string& moduleDir, std::size_t maxFileSize)
    : name(name), pool(std::make_shared<ThreadPool>()) {
  // Lines are written one by one and flushed once per batch: when the worker
  // finds no further line waiting (or someone waits for the lines to be
  // written). A crash loses at most what was still queued.
  pool->SetAfterBatch([this] {
    if (const std::shared_ptr<spdlog::logger> target = fileLogger) target->flush();
  });
  (void)g_registryReady;
  Init(name, bySize, moduleDir, maxFileSize);
}

Log::~Log() {
  spdlog::drop_all();
  // Drain here, while this Log is whole: the queued writes run on it.
  pool.reset();
}

void Log::Init(const std::string& loggerName, bool bySize, const std::string& moduleDir, std::size_t maxFileSize) {
  std::tm today{};
  NetServer::platform::LocalTime(NetServer::platform::Time64(), today);
  const std::string file = FilePath(moduleDir, today, loggerName);
  // A fresh install has none of the directories: create the whole chain.
  NetServer::platform::MakeDirs(file.substr(0, file.rfind('/')));

  std::shared_ptr<spdlog::logger> created;
  if (bySize) {
    // Registered like the daily one: a second logger of the same name throws.
    created =
        std::make_shared<spdlog::logger>(loggerName, std::make_shared<RotatingFileSink>(file, maxFileSize, kMaxFiles));
    spdlog::initialize_logger(created);
  } else {
    created = spdlog::daily_logger_mt(loggerName, file, 0, 0, false);
  }
  created->flush_on(spdlog::level::off);  // flushed per batch instead, see the constructor
  fileLogger = std::move(created);
}

std::string Log::FilePath(const std::string& moduleDir, const std::tm& date, const std::string& loggerName) {
  std::tm day{};
  day.tm_year = date.tm_year;
  day.tm_mon = date.tm_mon;
  day.tm_mday = date.tm_mday;
  char digits[20] = "";
  std::strftime(digits, sizeof digits, "%Y%m%d", &day);
  return moduleDir + "/Trade/log/vexmora_agent/" + "agent_" + digits + "/" + loggerName + ".log";
}

ThreadPool& Log::Pool() { return *pool; }

void Log::SetLevel(LogLevelType newLevel) {
  spdlog::level::level_enum mapped;
  if (!fileLogger || !MapLevel(newLevel, mapped)) return;
  fileLogger->set_level(mapped);
}

void Log::Output(LogLevelType msgLevel, const std::string& text) {
  std::lock_guard<std::mutex> lock(lineMutex);
  pending.Add(msgLevel, text.data(), text.size());
  if (batchQueued) return;  // the queued task has not taken the batch yet
  batchQueued = true;
  pool->Enqueue([this] { WriteBatch(); });
}

bool Log::Drain(std::chrono::milliseconds limit) { return pool->WaitForQueued(limit); }

// On the worker: takes every message queued so far and writes it. The
// flush follows from the pool's end-of-batch hook.
void Log::WriteBatch() {
  {
    // At process exit (Windows) this may run on the exiting thread while a
    // thread the system ended holds the lock; the lines are lost then.
    std::unique_lock<std::mutex> lock(lineMutex, std::defer_lock);
    if (!NetServer::ModuleState::LockForTeardown(lock)) return;
    writing.Swap(pending);
    batchQueued = false;
  }
  writing.ForEach([this](int msgLevel, const char* text, std::size_t size) { Write(msgLevel, text, size); });
  writing.Clear();
}

void Log::Write(int msgLevel, const char* text, std::size_t size) {
  const std::shared_ptr<spdlog::logger>& target = fileLogger;  // set before any message, never changed
  spdlog::level::level_enum mapped;
  if (!target || !MapLevel(static_cast<LogLevelType>(msgLevel), mapped)) return;
  // Host and peer text is data, never a format string.
  target->log(mapped, spdlog::string_view_t(text, size));
}
