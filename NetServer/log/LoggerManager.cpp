#include "NetServer/log/LoggerManager.h"

#include <chrono>
#include <cstdarg>
#include <typeinfo>
#include <utility>

#include "NetServer/log/Log.h"

LoggerManager& LoggerManager::Instance() {
  static LoggerManager holder;
  return holder;
}

// The atomic shared_ptr accessors let a logger be replaced while other threads
// take copies of it.
std::shared_ptr<logger> LoggerManager::Get() { return std::atomic_load(&defaultLogger); }

void LoggerManager::Set(std::shared_ptr<logger> p) {
  // Swap first and let the old logger go outside the exchange.
  std::shared_ptr<logger> previous = std::atomic_exchange(&defaultLogger, std::move(p));
  previous.reset();
}

void LogPrintf(const char* format, ...) {
  std::shared_ptr<logger> target = LoggerManager::Instance().Get();
  if (!target) return;
  va_list args;
  va_start(args, format);
  // A Log formats the line straight into its queue. Any other logger, one
  // derived from Log included, gets Printf and its own Output.
  logger& destination = *target;
  if (typeid(destination) == typeid(Log)) {
    static_cast<Log&>(destination).Printf(logger::LOG_DEBUG, format, args);
  } else {
    destination.Printf(logger::LOG_DEBUG, format, args);
  }
  va_end(args);
}

namespace NetServer {

namespace {

// Bounds a host's Stop or destructor when the file is slow or the worker stuck.
constexpr std::chrono::milliseconds kDrainLimit{2000};

}  // namespace

bool DrainDefaultLogger() {
  const std::shared_ptr<Log> log = std::dynamic_pointer_cast<Log>(LoggerManager::Instance().Get());
  return !log || log->Drain(kDrainLimit);
}

}  // namespace NetServer
