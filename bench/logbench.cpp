// Log throughput: lines into the file logger, as the library writes them,
// timed until the last one is on disk; once through LogPrintf and once
// through LogMessageLine, the form the per-message lines take.
//
//   logbench [LINES] [BODY]   (default 2000000 lines of a 5-byte body)
//
// Writes below this program's directory (Trade/log/...), as the library
// does, and prints lines per second as JSON: "queued" is the callers' rate
// (what a dispatch thread pays), "written" the rate to the file.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"

namespace {

struct Rates {
  double queueSeconds;
  double totalSeconds;
};

template <class Line>
bool Measure(Log& log, long lines, Line line, Rates& rates) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lines; ++i) line();
  const auto queued = std::chrono::steady_clock::now();
  if (!log.Drain(std::chrono::minutes(5))) {
    std::fprintf(stderr, "logbench: the lines were not written within 5 minutes\n");
    return false;
  }
  const auto written = std::chrono::steady_clock::now();
  rates.queueSeconds = std::chrono::duration<double>(queued - start).count();
  rates.totalSeconds = std::chrono::duration<double>(written - start).count();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 2000000;
  const long bodySize = argc > 2 ? std::atol(argv[2]) : 5;
  if (lines <= 0 || bodySize < 0 || bodySize > 8192) {
    std::fprintf(stderr, "usage: %s [LINES] [BODY 0..8192]\n", argv[0]);
    return 2;
  }
  auto log = std::make_shared<Log>("logbench", true);
  log->SetLevel(logger::LOG_DEBUG);
  LoggerManager::Instance().Set(log);

  const std::string ip = "127.0.0.1";
  const std::string body(static_cast<std::size_t>(bodySize), 'h');
  const int size = static_cast<int>(body.size());
  Rates printf{};
  Rates parts{};
  const bool ok =
      Measure(
          *log, lines, [&] { LogPrintf("IP:%s, Recv:%d,%.*s", ip.c_str(), size, size, body.data()); }, printf) &&
      Measure(
          *log, lines, [&] { LogMessageLine("Recv", ip, size, body.data(), body.size()); }, parts);
  const std::uint64_t dropped = log->DroppedLines();
  LoggerManager::Instance().Set(nullptr);
  if (!ok) return 1;
  std::printf(
      "{\"tool\":\"logbench\",\"lines\":%ld,\"body\":%ld,\"dropped\":%llu,"
      "\"printf\":{\"lines_per_s_queued\":%.0f,\"lines_per_s_written\":%.0f},"
      "\"message_line\":{\"lines_per_s_queued\":%.0f,\"lines_per_s_written\":%.0f}}\n",
      lines, bodySize, static_cast<unsigned long long>(dropped), lines / printf.queueSeconds,
      lines / printf.totalSeconds, lines / parts.queueSeconds, lines / parts.totalSeconds);
  return 0;
}
