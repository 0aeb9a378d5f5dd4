#include "NetServer/log/LoggerManager.h"

#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "NetServer/log/Log.h"
#include "NetServer/platform/ModuleState.h"

namespace {

// Releases the default logger when the library's static objects go (at
// process exit, or when the library is unloaded), atomically: a library
// thread that still logs then (a server the host never stopped) either
// holds its own reference to the logger, which then goes with that
// reference, or finds none.
struct ReleaseAtUnload {
  ~ReleaseAtUnload() { LoggerManager::Instance().Set(nullptr); }
} releaseAtUnload;

}  // namespace

LoggerManager& LoggerManager::Instance() {
  // Never destroyed, for the same threads: the holder stays whole while they
  // look the logger up.
  alignas(LoggerManager) static unsigned char storage[sizeof(LoggerManager)];
  static LoggerManager* const holder = new (storage) LoggerManager;
  return *holder;
}

// The atomic shared_ptr accessors let a logger be replaced while other threads
// take copies of it.
std::shared_ptr<logger> LoggerManager::Get() { return std::atomic_load(&defaultLogger); }

void LoggerManager::Set(std::shared_ptr<logger> p) {
  std::unique_ptr<const Installed> next;
  if (p) {
    logger& target = *p;
    next.reset(new Installed{&target, typeid(target) == typeid(Log) ? static_cast<Log*>(&target) : nullptr});
  }
  std::shared_ptr<logger> previous;
  std::unique_ptr<const Installed> previousInstalled;
  {
    NetServer::MutexLock lock(setMutex);
    previous = std::atomic_exchange(&defaultLogger, std::move(p));
    previousInstalled.reset(installed.exchange(next.release()));
    // At process exit (Windows) the other threads are gone, perhaps inside
    // a line: nothing to wait for, and their counts would never fall.
    if (previousInstalled && NetServer::ModuleState::Current() != NetServer::ModuleState::Phase::kProcessExit) {
      gate.WaitForReaders();
    }
  }
  // The old logger goes outside the lock.
  previousInstalled.reset();
  previous.reset();
}

LoggerManager::Use::Use(LoggerManager& manager)
    : manager(manager), ticket(manager.gate.Enter()), installed(manager.installed.load()) {}

LoggerManager::Use::~Use() { manager.gate.Leave(ticket); }

void LogPrintf(const char* format, ...) {
  const LoggerManager::Use use(LoggerManager::Instance());
  logger* const target = use.Target();
  if (target == nullptr) return;
  va_list args;
  va_start(args, format);
  // A Log formats the line straight into its queue. Any other logger, one
  // derived from Log included, gets Printf and its own Output.
  if (Log* const log = use.AsLog()) {
    log->Printf(logger::LOG_DEBUG, format, args);
  } else {
    target->Printf(logger::LOG_DEBUG, format, args);
  }
  va_end(args);
}

void LogMessageLine(const char* what, const std::string& ip, int length, const char* body, std::size_t shown) {
  const LoggerManager::Use use(LoggerManager::Instance());
  logger* const target = use.Target();
  if (target == nullptr) return;
  char digits[16];
  const char* digitsEnd = std::to_chars(digits, digits + sizeof digits, length).ptr;
  std::size_t textSize = 0;
  if (body != nullptr && shown > 0) {
    const void* zero = std::memchr(body, 0, shown);
    textSize = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - body) : shown;
  }
  const std::string_view number(digits, static_cast<std::size_t>(digitsEnd - digits));
  const std::string_view text(body != nullptr ? body : "", textSize);
  const std::string_view parts[] = {"IP:", ip, ", ", what, ":", number, ",", text};
  if (Log* const log = use.AsLog()) {
    log->OutputParts(logger::LOG_DEBUG, parts, sizeof parts / sizeof parts[0]);
    return;
  }
  // What Printf would hand to any other logger's Output.
  std::string line;
  for (const std::string_view& part : parts) line.append(part.data(), part.size());
  target->Output(logger::LOG_DEBUG, line);
}

namespace NetServer {

namespace {

// Bounds a host's Stop or destructor when the file is slow or the worker stuck.
constexpr std::chrono::milliseconds kDrainLimit{2000};

}  // namespace

bool DrainDefaultLogger() {
  const std::shared_ptr<Log> log = std::dynamic_pointer_cast<Log>(LoggerManager::Instance().Get());
  return !log || log->RetryAndDrain(kDrainLimit);
}

}  // namespace NetServer
