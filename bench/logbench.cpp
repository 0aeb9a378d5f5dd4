// Log throughput: short lines through LogPrintf into the file logger, as
// the library writes them, timed until the last one is on disk.
//
//   logbench [LINES]   (default 2000000)
//
// Writes below this program's directory (Trade/log/...), as the library
// does, and prints lines per second as JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 2000000;
  if (lines <= 0) {
    std::fprintf(stderr, "usage: %s [LINES]\n", argv[0]);
    return 2;
  }
  auto log = std::make_shared<Log>("logbench", true);
  log->SetLevel(logger::LOG_DEBUG);
  LoggerManager::Instance().Set(log);

  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lines; ++i) LogPrintf("IP:%s, Recv:%d,%s", "127.0.0.1", 5, "hello");
  const auto queued = std::chrono::steady_clock::now();
  if (!log->Drain(std::chrono::minutes(5))) {
    std::fprintf(stderr, "logbench: the lines were not written within 5 minutes\n");
    return 1;
  }
  const auto written = std::chrono::steady_clock::now();
  const double queueSeconds = std::chrono::duration<double>(queued - start).count();
  const double totalSeconds = std::chrono::duration<double>(written - start).count();
  std::printf("{\"tool\":\"logbench\",\"lines\":%ld,\"queue_s\":%.3f,\"written_s\":%.3f,"
              "\"lines_per_s_queued\":%.0f,\"lines_per_s_written\":%.0f}\n",
              lines, queueSeconds, totalSeconds, lines / queueSeconds, lines / totalSeconds);
  LoggerManager::Instance().Set(nullptr);
  return 0;
}
