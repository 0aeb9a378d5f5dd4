// Runs host programs that leave the default logger to the library's own
// teardown (return from main, or unloading the library), and checks that
// they end promptly and that their lines reached the log file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/log/Log.h"
#include "NetServer/platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/LogFile.h"
#include "support/Paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testing_support::HelperPath;
using testing_support::PluginPath;
using testing_support::RunHost;
using testing_support::RunResult;
using testing_support::Seconds;
using testing_support::UniqueToken;

// Process start-up under an emulator takes a while; teardown itself must not.
constexpr auto kPromptExit = 10s;

std::string ProgramDir() {
  std::string dir;
  EXPECT_TRUE(NetServer::platform::GetModuleDir(dir));
  return dir;
}

// The host's log file for today, emptied: only the host run next writes it.
std::string FreshLogFile(const std::string& name) {
  std::tm today{};
  NetServer::platform::LocalTime(NetServer::platform::Time64(), today);
  const std::string file = Log::FilePath(Log::DefaultRoot(ProgramDir()), today, name);
  std::error_code ignored;
  fs::remove(file, ignored);
  return file;
}

// Line numbers of the lines "<prefix> <token> line N", in file order.
std::vector<int> LoggedNumbers(const std::string& file, const std::string& prefix, const std::string& token) {
  std::ifstream in(file, std::ios::binary);
  const std::string marker = "] [debug] " + prefix + " " + token + " line ";
  std::vector<int> numbers;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + marker.size())));
  }
  return numbers;
}

void ExpectAllInOrder(const std::vector<int>& numbers, int count) {
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(numbers[i], i);
}

TEST(LogTeardown, ReturningFromMainWithAnIdleWorkerEndsPromptlyWithEveryLineWritten) {
  const std::string file = FreshLogFile("log_exit_host");
  const std::string token = UniqueToken();
  const RunResult run = RunHost({HelperPath("log_exit_host"), token, "50", "settle"});
  ASSERT_TRUE(run.ended) << "the host hung at exit";
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_LT(run.elapsed, kPromptExit) << Seconds(run.elapsed) << " s";
  ExpectAllInOrder(LoggedNumbers(file, "exit host", token), 50);
}

// On Windows the system ends the worker at a random point of its loop
// (inside a write, a flush, a wait, or setting up its wait), so the exit
// runs a few times. (Not many more: under Wine about one exit in a few
// hundred also hangs or crashes inside the emulator or the C++ runtime's
// own teardown, whatever the library does.)
TEST(LogTeardown, ReturningFromMainWithLinesStillQueuedEndsPromptly) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string file = FreshLogFile("log_exit_host");
    const std::string token = UniqueToken();
    const RunResult run = RunHost({HelperPath("log_exit_host"), token, "1000", "burst"});
    ASSERT_TRUE(run.ended) << "the host hung at exit";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(run.elapsed, kPromptExit) << Seconds(run.elapsed) << " s";
    const std::vector<int> numbers = LoggedNumbers(file, "exit host", token);
#if defined(_WIN32)
    // The system ends the worker before the library's teardown runs; lines it
    // had not written are written then unless it was ended inside a write.
    // Whatever is there is the first lines, in order, without a gap. The lines
    // in the file stream's buffer when the worker was ended (lines are flushed
    // per batch) may appear a second time: the runtime flushes that buffer
    // once more at exit. So the numbers run 0, 1, 2, ... and may step back
    // once, to a line already written, from where they run on by one again.
    if (!numbers.empty()) {
      EXPECT_EQ(numbers[0], 0);
    }
    int stepsBack = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      const int step = numbers[i] - numbers[i - 1];
      if (step <= 0) ++stepsBack;
      ASSERT_TRUE(step == 1 || (step <= 0 && stepsBack == 1 && numbers[i] >= 0))
          << "line " << numbers[i] << " after " << numbers[i - 1];
    }
    std::printf("round %d: %zu lines of 1000 found\n", round, numbers.size());
#else
    ExpectAllInOrder(numbers, 1000);
#endif
  }
}

// On Windows the library pins itself once it runs a thread of its own, so
// FreeLibrary returns at once and leaves it loaded; its worker then goes on
// writing. On Linux dlclose unloads it and its teardown writes the lines.
TEST(LogTeardown, UnloadingTheLibraryReturnsPromptlyAndEveryQueuedLineIsWritten) {
  const std::string file = FreshLogFile("log_unload_host");
  const std::string token = UniqueToken();
  const RunResult run = RunHost({HelperPath("log_unload_host"), PluginPath("log_module"), token, "1000", file});
  ASSERT_TRUE(run.ended) << "the host hung while unloading the library";
  EXPECT_EQ(run.exitCode, 0) << "see the exit codes in log_unload_host.cpp";
  EXPECT_LT(run.elapsed, kPromptExit) << Seconds(run.elapsed) << " s";
  ExpectAllInOrder(LoggedNumbers(file, "unload host", token), 1000);
}

// A host that drains the default logger before it returns from main (as the
// server does when it is stopped or destroyed) keeps every line, on Windows
// too, where the worker is ended before the library's teardown.
TEST(LogTeardown, DrainingBeforeReturningFromMainKeepsEveryQueuedLine) {
  const std::string file = FreshLogFile("log_exit_host");
  const std::string token = UniqueToken();
  const RunResult run = RunHost({HelperPath("log_exit_host"), token, "1000", "drain"});
  ASSERT_TRUE(run.ended) << "the host hung at exit";
  EXPECT_EQ(run.exitCode, 0) << "the drain timed out";
  EXPECT_LT(run.elapsed, kPromptExit) << Seconds(run.elapsed) << " s";
  ExpectAllInOrder(LoggedNumbers(file, "exit host", token), 1000);
}

}  // namespace
