// The file logger: where it writes, the line layout, level handling, order,
// draining, rotation and the errors raised at creation.
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"
#include "NetServer/log/ThreadPool.h"
#include "NetServer/platform/AppendFile.h"
#include "NetServer/platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/SafeForm.h"
#include "support/Wait.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#define NETSERVER_TEST_GETPID _getpid
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#define NETSERVER_TEST_GETPID getpid
#endif

namespace fs = std::filesystem;
using testing_support::ReadFile;

namespace {

#if defined(_WIN32)
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

// Gives tests the worker, to hold it while messages queue up.
class ProbeLog : public Log {
 public:
  using Log::Log;
  NetServer::ThreadPool& Worker() { return Pool(); }
};

// Holds the worker of `pool` until the returned promise is set.
std::promise<void> HoldWorker(NetServer::ThreadPool& pool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::future<void> inside = entered.get_future();
  pool.Enqueue([released, &entered] {
    entered.set_value();
    released.wait();
  });
  inside.wait();
  return release;
}

std::tm Today() {
  std::tm tm{};
  NetServer::platform::LocalTime(NetServer::platform::Time64(), tm);
  return tm;
}

// The file's lines without their line ends; every line must end with kEol.
std::vector<std::string> ReadLines(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find(kEol, pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line in " << path << ": " << text.substr(pos);
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + kEol.size();
  }
  return lines;
}

// The message part of a line in spdlog's default layout, after checking the layout.
std::string MessageOf(const std::string& line, const std::string& name, const std::string& word) {
  static std::map<std::string, std::regex> layouts;  // built once per name and word: std::regex is slow to build
  const std::string key = name + "\n" + word;
  auto layout = layouts.find(key);
  if (layout == layouts.end()) {
    layout = layouts
                 .emplace(key, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)" + name + R"(\] \[)" +
                                          word + R"(\] (.*))"))
                 .first;
  }
  std::smatch match;
  if (!std::regex_match(line, match, layout->second)) {
    ADD_FAILURE() << "line not in the expected layout for [" << word << "]: " << line;
    return std::string();
  }
  return match[1];
}

// Every test gets a directory of its own that stands for the executable's directory.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string exeDir;
    ASSERT_TRUE(NetServer::platform::GetModuleDir(exeDir));
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    base = exeDir + "/lft_tmp/" + std::to_string(NETSERVER_TEST_GETPID()) + "/" + info->name();
    fs::remove_all(base);
    name = std::string("lf_") + info->name();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
    // The per-process and the common directory go once empty.
    const fs::path processDir = fs::path(base).parent_path();
    fs::remove(processDir, ignored);
    fs::remove(processDir.parent_path(), ignored);
  }
  std::string File() const { return Log::FilePath(base, Today(), name); }

  std::string base;
  std::string name;
};

TEST(LogFilePath, IsBuiltFromDirectoryDateAndName) {
  struct Case {
    const char* dir;
    int year, month, day;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"D:\\host\\bin", 2024, 5, 1, "netcommlog",
       "D:\\host\\bin/Trade/log/vexmora_agent/agent_20240501/netcommlog.log"},
      {"/opt/host", 1999, 12, 31, "x", "/opt/host/Trade/log/vexmora_agent/agent_19991231/x.log"},
      {"", 2030, 1, 9, "netcommlog", "/Trade/log/vexmora_agent/agent_20300109/netcommlog.log"},
  };
  for (const Case& c : cases) {
    std::tm date{};
    date.tm_year = c.year - 1900;
    date.tm_mon = c.month - 1;
    date.tm_mday = c.day;
    date.tm_hour = 23;  // only the day counts
    date.tm_min = 59;
    EXPECT_EQ(Log::FilePath(Log::DefaultRoot(c.dir), date, c.name), c.expected);
  }
}

// The production constructor writes below this test program's directory.
TEST(LogFileDefault, WritesBelowTheExecutablesDirectory) {
  std::string exeDir;
  ASSERT_TRUE(NetServer::platform::GetModuleDir(exeDir));
  const std::string name = "log_file_test_" + std::to_string(NETSERVER_TEST_GETPID());
  const std::string path = Log::FilePath(Log::DefaultRoot(exeDir), Today(), name);
  {
    auto log = std::make_shared<Log>(name, true);
    log->SetLevel(logger::LOG_DEBUG);
    log->Output(logger::LOG_DEBUG, "Net Start success");
  }
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u) << path;
  EXPECT_EQ(MessageOf(lines[0], name, "debug"), "Net Start success");
  fs::remove(path);
}

TEST_F(LogFileTest, CreatesTheWholeDirectoryChainOnAFreshInstall) {
  ASSERT_FALSE(fs::exists(base));
  {
    Log log(name, true, base, Log::kMaxFileSize);
    EXPECT_TRUE(fs::is_regular_file(File()));
    log.Output(logger::LOG_INFO, "first start");
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0], name, "info"), "first start");
}

TEST_F(LogFileTest, EachLevelIsWrittenWithItsWord) {
  {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    for (int level = 1; level <= 5; ++level) {
      log.Output(static_cast<logger::LogLevelType>(level), "message " + std::to_string(level));
    }
  }
  const char* words[] = {"debug", "info", "warning", "error", "critical"};
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(MessageOf(lines[i], name, words[i]), "message " + std::to_string(i + 1));
}

TEST_F(LogFileTest, LevelsOutsideTheRangeAreIgnored) {
  {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_ERROR);
    log.SetLevel(static_cast<logger::LogLevelType>(0));  // no change
    log.SetLevel(static_cast<logger::LogLevelType>(6));  // no change
    log.Output(static_cast<logger::LogLevelType>(0), "level zero");
    log.Output(static_cast<logger::LogLevelType>(6), "level six");
    log.Output(static_cast<logger::LogLevelType>(-1), "level minus one");
    log.Output(logger::LOG_WARNING, "below the level");
    log.Output(logger::LOG_ERROR, "at the level");
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0], name, "error"), "at the level");
}

TEST_F(LogFileTest, SetLevelAppliesToMessagesAlreadyQueued) {
  {
    ProbeLog log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    std::promise<void> release = HoldWorker(log.Worker());
    for (int level = 1; level <= 5; ++level) {
      log.Output(static_cast<logger::LogLevelType>(level), "queued " + std::to_string(level));
    }
    log.SetLevel(logger::LOG_ERROR);
    release.set_value();
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0], name, "error"), "queued 4");
  EXPECT_EQ(MessageOf(lines[1], name, "critical"), "queued 5");
}

TEST_F(LogFileTest, TextIsNeverTakenAsAFormat) {
  const std::vector<std::string> texts = {"{}", "{0} {1:>10}", "%s%n%d%%", "{", "}{", "IP:{}, Recv:%s"};
  {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    for (const std::string& text : texts) log.Output(logger::LOG_DEBUG, text);
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(MessageOf(lines[i], name, "debug"), texts[i]);
}

TEST_F(LogFileTest, DestructionWritesEveryQueuedLineInOrder) {
  constexpr int kLines = 1000;
  {
    ProbeLog log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    std::promise<void> release = HoldWorker(log.Worker());
    for (int i = 0; i < kLines; ++i) log.Output(logger::LOG_DEBUG, "line " + std::to_string(i));
    release.set_value();
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(MessageOf(lines[i], name, "debug"), "line " + std::to_string(i));
}

// Drain while the worker is held: it must wait for the release and return
// with every line already in the file, read while the Log is still alive.
TEST_F(LogFileTest, DrainReturnsTrueOnceEveryLineQueuedBeforeItIsInTheFile) {
  constexpr int kLines = 500;
  ProbeLog log(name, true, base, Log::kMaxFileSize);
  log.SetLevel(logger::LOG_DEBUG);
  std::promise<void> release = HoldWorker(log.Worker());
  for (int i = 0; i < kLines; ++i) log.Output(logger::LOG_DEBUG, "line " + std::to_string(i));
  std::thread opener([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
  });
  const auto start = std::chrono::steady_clock::now();
  const bool drained = log.Drain(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> lines = ReadLines(File());
  opener.join();
  EXPECT_TRUE(drained);
  EXPECT_GE(took, std::chrono::milliseconds(250)) << "returned while the worker was still held";
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(MessageOf(lines[i], name, "debug"), "line " + std::to_string(i));
}

// Written behind, on the worker's own timer: with nobody draining, the
// lines still reach the file, in order, soon after their calls.
TEST_F(LogFileTest, LinesReachTheFileOnTheirOwnWithoutADrain) {
  constexpr int kLines = 300;
  ProbeLog log(name, true, base, Log::kMaxFileSize);
  log.SetLevel(logger::LOG_DEBUG);
  for (int round = 0; round < 2; ++round) {  // the second after the worker went idle again
    for (int i = 0; i < kLines; ++i) log.Output(logger::LOG_DEBUG, "line " + std::to_string(round * kLines + i));
    const std::size_t expected = static_cast<std::size_t>((round + 1) * kLines);
    const auto written = [&] {
      const std::string text = ReadFile(File());
      std::size_t ends = 0;
      for (std::size_t at = text.find(kEol); at != std::string::npos; at = text.find(kEol, at + 1)) ++ends;
      return ends >= expected;
    };
    EXPECT_TRUE(testing_support::WaitUntil(written, std::chrono::seconds(30)));
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kLines));
  for (int i = 0; i < 2 * kLines; ++i) ASSERT_EQ(MessageOf(lines[i], name, "debug"), "line " + std::to_string(i));
}

TEST_F(LogFileTest, DrainWithTheWorkerStuckGivesUpAtTheLimitWithFalse) {
  ProbeLog log(name, true, base, Log::kMaxFileSize);
  log.SetLevel(logger::LOG_DEBUG);
  std::promise<void> release = HoldWorker(log.Worker());
  log.Output(logger::LOG_DEBUG, "behind the stuck task");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(log.Drain(std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(ReadLines(File()).empty());
  // Once the worker goes on, the line is written and a new Drain says so.
  release.set_value();
  EXPECT_TRUE(log.Drain(std::chrono::seconds(20)));
  EXPECT_EQ(ReadLines(File()).size(), 1u);
}

// On the worker, inside a task, Drain cannot wait for the lines behind that
// task: it answers at once whether there are any.
TEST_F(LogFileTest, DrainOnTheWorkerAnswersAtOnceWhetherLinesWaitBehindIt) {
  struct Case {
    int linesBehind;
    bool drained;
  };
  for (const Case c : {Case{0, true}, Case{3, false}}) {
    SCOPED_TRACE(c.linesBehind);
    ProbeLog log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    log.Output(logger::LOG_DEBUG, "before the task");
    std::promise<void> entered, go;
    std::shared_future<void> goNow = go.get_future().share();
    std::promise<bool> answer;
    std::promise<std::chrono::steady_clock::duration> took;
    log.Worker().Enqueue([&log, &entered, goNow, &answer, &took] {
      entered.set_value();
      goNow.wait();
      const auto start = std::chrono::steady_clock::now();
      answer.set_value(log.Drain(std::chrono::seconds(10)));
      took.set_value(std::chrono::steady_clock::now() - start);
    });
    entered.get_future().wait();
    for (int i = 0; i < c.linesBehind; ++i) log.Output(logger::LOG_DEBUG, "behind " + std::to_string(i));
    go.set_value();
    std::future<bool> result = answer.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Drain on the worker hung";
    EXPECT_EQ(result.get(), c.drained);
    EXPECT_LT(took.get_future().get(), std::chrono::seconds(2));
  }
}

// The call the server makes when it stops: drains a Log installed as the
// default logger, and has nothing to wait for with any other logger or none.
TEST_F(LogFileTest, DrainDefaultLoggerWaitsForTheDefaultLogOnly) {
  // Puts the previous default logger back however the test ends.
  struct RestoreDefault {
    std::shared_ptr<logger> before = LoggerManager::Instance().Get();
    ~RestoreDefault() { LoggerManager::Instance().Set(before); }
  } restore;
  {
    auto log = std::make_shared<ProbeLog>(name, true, base, Log::kMaxFileSize);
    log->SetLevel(logger::LOG_DEBUG);
    LoggerManager::Instance().Set(log);
    std::promise<void> release = HoldWorker(log->Worker());
    for (int i = 0; i < 100; ++i) LogPrintf("default %d", i);
    std::thread opener([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      release.set_value();
    });
    EXPECT_TRUE(NetServer::DrainDefaultLogger());
    const std::vector<std::string> lines = ReadLines(File());
    opener.join();
    ASSERT_EQ(lines.size(), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(MessageOf(lines[i], name, "debug"), "default " + std::to_string(i));

    // Stuck: gives up within its bound of about 2 s.
    std::promise<void> stuck = HoldWorker(log->Worker());
    LogPrintf("behind the stuck task");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(NetServer::DrainDefaultLogger());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
    stuck.set_value();
  }
  for (const std::shared_ptr<logger>& other : {std::make_shared<logger>(), std::shared_ptr<logger>()}) {
    LoggerManager::Instance().Set(other);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(NetServer::DrainDefaultLogger());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

TEST_F(LogFileTest, LinesOfConcurrentCallersAreWholeAndKeepEachCallersOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          log.Output(logger::LOG_DEBUG, std::to_string(t) + ":" + std::to_string(i));
        }
      });
    }
    for (std::thread& c : callers) c.join();
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const std::string text = MessageOf(line, name, "debug");
    const std::size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const int t = std::stoi(text.substr(0, colon));
    ASSERT_EQ(std::stoi(text.substr(colon + 1)), next[t]) << line;
    ++next[t];
  }
}

TEST_F(LogFileTest, RestartOnTheSameDayAppends) {
  for (const char* text : {"first run", "second run"}) {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    log.Output(logger::LOG_DEBUG, text);
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0], name, "debug"), "first run");
  EXPECT_EQ(MessageOf(lines[1], name, "debug"), "second run");
}

// Lines "rotation line NNN rrr..." of about 100 bytes each, numbered from
// `from` up to `to` (not included).
void WriteRotationLines(Log& log, int from, int to) {
  for (int i = from; i < to; ++i) {
    char text[80];
    std::snprintf(text, sizeof text, "rotation line %03d %s", i, std::string(40, 'r').c_str());
    log.Output(logger::LOG_DEBUG, text);
  }
}

// The files of a size-rotated log, oldest first: <stem>.K.log ... <stem>.1.log
// (K the end of the unbroken run from 1), then the current file.
std::vector<std::string> RotatedFiles(const std::string& current) {
  const std::string stem = current.substr(0, current.size() - 4);
  std::vector<std::string> files = {current};
  for (int i = 1; fs::is_regular_file(stem + "." + std::to_string(i) + ".log"); ++i) {
    files.insert(files.begin(), stem + "." + std::to_string(i) + ".log");
  }
  return files;
}

// The numbers of the rotation lines in those files, in file order.
std::vector<int> RotationLineNumbers(const std::vector<std::string>& files, const std::string& name) {
  std::vector<int> seen;
  for (const std::string& file : files) {
    for (const std::string& line : ReadLines(file)) {
      seen.push_back(std::stoi(MessageOf(line, name, "debug").substr(std::string("rotation line ").size())));
    }
  }
  return seen;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> numbers;
  for (int i = from; i < to; ++i) numbers.push_back(i);
  return numbers;
}

TEST_F(LogFileTest, RotatesBySizeKeepingOlderLinesInNumberedFiles) {
  constexpr std::size_t kMaxSize = 1024;
  {
    Log log(name, true, base, kMaxSize);
    log.SetLevel(logger::LOG_DEBUG);
    WriteRotationLines(log, 0, 60);
  }
  // netcommlog.log is the newest, then .1.log, .2.log, ... ever older.
  const std::vector<std::string> files = RotatedFiles(File());
  ASSERT_GE(files.size(), 5u);
  for (const std::string& file : files) EXPECT_LE(fs::file_size(file), kMaxSize) << file;
  EXPECT_EQ(RotationLineNumbers(files, name), Range(0, 60));
}

// A file that cannot be renamed (on Windows, one that another program holds
// open) must not cost a line: the current file grows instead, and rotating
// resumes once renaming works again.
TEST_F(LogFileTest, RotationThatCannotRenameKeepsEveryLineAndResumesLater) {
  constexpr std::size_t kMaxSize = 1024;
  const std::string current = File();
  const std::string stem = current.substr(0, current.size() - 4);
  // A rotation first moves the file numbered kMaxFiles - 1 onto kMaxFiles; a
  // directory with something in it there can be neither removed nor replaced.
  const std::string top = stem + "." + std::to_string(Log::kMaxFiles) + ".log";
  const std::string belowTop = stem + "." + std::to_string(Log::kMaxFiles - 1) + ".log";
  Log log(name, true, base, kMaxSize);  // creates the directories
  log.SetLevel(logger::LOG_DEBUG);
  fs::create_directories(top + "/blocker");
  std::ofstream(belowTop) << "oldest\n";

  WriteRotationLines(log, 0, 30);
  ASSERT_TRUE(log.Drain(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(stem + ".1.log"));
  EXPECT_GT(fs::file_size(current), kMaxSize);
  EXPECT_EQ(RotationLineNumbers({current}, name), Range(0, 30));

  fs::remove_all(top);
  WriteRotationLines(log, 30, 60);
  ASSERT_TRUE(log.Drain(std::chrono::seconds(10)));
  const std::vector<std::string> files = RotatedFiles(current);
  EXPECT_GE(files.size(), 3u);
  EXPECT_EQ(RotationLineNumbers(files, name), Range(0, 60));
  EXPECT_TRUE(fs::is_regular_file(top)) << "the oldest file moved up as usual";
}

TEST_F(LogFileTest, DailyLoggerPutsTheDateInTheFileName) {
  {
    Log log(name, false, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    log.Output(logger::LOG_DEBUG, "daily");
  }
  const std::tm today = Today();
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &today);
  const std::string current = File();
  const std::string daily = current.substr(0, current.size() - 4) + "_" + date + ".log";
  const std::vector<std::string> lines = ReadLines(daily);
  ASSERT_EQ(lines.size(), 1u) << daily;
  EXPECT_EQ(MessageOf(lines[0], name, "debug"), "daily");
}

// The library's logger is its own: not in spdlog's registry, so neither a
// host's spdlog calls nor a host logger of the same name touch it, and its
// teardown leaves the host's loggers registered.
TEST_F(LogFileTest, SpdlogCallsOfTheHostAndTheLogDoNotReachEachOther) {
  auto hostLogger = spdlog::stdout_logger_mt(name);  // the same name as the Log's
  {
    Log first(name, true, base, Log::kMaxFileSize);
    Log second(name + "_2", true, base, Log::kMaxFileSize);
    first.SetLevel(logger::LOG_DEBUG);
    spdlog::set_pattern("HOST %v");
    spdlog::set_level(spdlog::level::off);
    spdlog::drop_all();
    first.Output(logger::LOG_DEBUG, "after the host's calls");
    spdlog::register_logger(hostLogger);
  }
  EXPECT_EQ(spdlog::get(name), hostLogger) << "the Log's teardown dropped the host's logger";
  spdlog::drop_all();
  spdlog::set_level(spdlog::level::info);
  spdlog::set_pattern("%+");
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0], name, "debug"), "after the host's calls");
}

// Message text in its safe form: one line per message, no control byte,
// and the form can be read back.
TEST_F(LogFileTest, ControlBytesAndBackslashesAreWrittenInTheirSafeForm) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"hello\r\n[2024-05-01 09:30:00.042] [netcommlog] [debug] Conn:6.6.6.6",
       "hello\\x0D\\x0A[2024-05-01 09:30:00.042] [netcommlog] [debug] Conn:6.6.6.6"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"back\\slash \\x41", "back\\\\slash \\\\x41"},
      {std::string("nul\0in\x7f\x1f", 8), "nul\\x00in\\x7F\\x1F"},
      {"\xd0\x9f\xd1\x80\xd0\xb8 \xe4\xbd\xa0\xe5\xa5\xbd ~ {} %s",
       "\xd0\x9f\xd1\x80\xd0\xb8 \xe4\xbd\xa0\xe5\xa5\xbd ~ {} %s"},
      {"\x80\xff\xc2\x9b\xe2\x80\xa8", "\\x80\\xFF\\u{9B}\\u{2028}"},
  };
  {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    for (const Case& c : cases) log.Output(logger::LOG_DEBUG, c.text);
  }
  const std::string text = ReadFile(File());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool lineEnd = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' && kEol == "\r\n");
    ASSERT_TRUE(lineEnd || (c >= 0x20 && c != 0x7f)) << "raw byte " << int(c) << " at " << i;
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(MessageOf(lines[i], name, "debug"), cases[i].written);
}

// Every byte value, at every place within and after the eight-byte steps
// of the scan, between plain ASCII and UTF-8: each line is clean and reads
// back as its message.
TEST_F(LogFileTest, SafeFormOfEveryByteAtEveryOffset) {
  constexpr std::size_t kLength = 19;  // two steps and a tail
  std::vector<std::string> texts;
  for (int v = 0; v < 256; ++v) {
    std::string text;
    for (std::size_t i = 0; i < kLength; ++i) text += i % 3 == 0 ? "a" : "\xc3\xa9";
    text[static_cast<std::size_t>(v) % text.size()] = static_cast<char>(v);
    texts.push_back(text);
  }
  {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    for (const std::string& text : texts) log.Output(logger::LOG_DEBUG, text);
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string form = MessageOf(lines[i], name, "debug");
    EXPECT_EQ(testing_support::LineFault(lines[i]), "") << i;
    bool ok = false;
    EXPECT_EQ(testing_support::ReadBack(form, ok), texts[i]) << i;
    EXPECT_TRUE(ok) << i;
  }
}

namespace {

void CallPrintf(Log& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log.Printf(logger::LOG_DEBUG, format, args);
  va_end(args);
}

}  // namespace

// Log's Printf formats straight into its queue: the lines are those of
// logger::Printf and Output, long ones and empty results included, and with
// the budget spent the dropped lines' note still comes before the next line.
TEST_F(LogFileTest, PrintfIntoTheQueueWritesWhatPrintfAndOutputWrite) {
  constexpr std::size_t kBudget = 64 * 1024;
  const std::string longText(40000, 'l');  // beyond the room the first pass has
  const std::string big(30000, 'b');
  {
    ProbeLog log(name, true, base, Log::kMaxFileSize, kBudget);
    log.SetLevel(logger::LOG_DEBUG);
    std::promise<void> release = HoldWorker(log.Worker());
    CallPrintf(log, "IP:%s, Recv:%d,%.*s", "127.0.0.9", 5, 3, "abc\r\n");
    CallPrintf(log, "<%s>", longText.c_str());
    CallPrintf(log, "%s", "");
    CallPrintf(log, nullptr);
    CallPrintf(log, "");
    CallPrintf(log, "%s", big.c_str());  // dropped: the budget is spent
    CallPrintf(log, "%s", big.c_str());  // dropped
    CallPrintf(log, "after %d", 2);
    release.set_value();
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(MessageOf(lines[0], name, "debug"), "IP:127.0.0.9, Recv:5,abc");
  const std::string head = "[" + name + "] [debug] ";  // too long a line for MessageOf's pattern
  ASSERT_NE(lines[1].find(head), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].find(head) + head.size()), "<" + longText + ">");
  EXPECT_EQ(MessageOf(lines[2], name, "debug"), "");
  EXPECT_EQ(MessageOf(lines[3], name, "warning"), "Log dropped 2 lines: the writer fell behind");
  EXPECT_EQ(MessageOf(lines[4], name, "debug"), "after 2");
}

namespace {

// Collects the texts handed to Output: a default logger that is not a Log.
class TextCapture : public logger {
 public:
  void Output(LogLevelType, const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

struct MessageLineCase {
  bool sent;
  std::string ip;
  int length;
  std::string body;
  bool nullBody;
  std::size_t shown;
};

// The per-message line, and the same line through the format it replaces.
void LogBothForms(const MessageLineCase& c) {
  const char* body = c.nullBody ? nullptr : c.body.data();
  LogMessageLine(c.sent ? "Send" : "Recv", c.ip, c.length, body, c.shown);
  const int shown = static_cast<int>(c.shown);
  if (c.sent) {
    LogPrintf("IP:%s, Send:%d,%.*s", c.ip.c_str(), c.length, shown, body != nullptr ? body : "");
  } else {
    LogPrintf("IP:%s, Recv:%d,%.*s", c.ip.c_str(), c.length, shown, body != nullptr ? body : "");
  }
}

}  // namespace

// Recv and Send lines are copied into the queue without a format pass. They
// must be what the format gives: cut at the shown bytes and at a zero byte,
// empty without a body, longer than a format pass's room, negative lengths;
// through a Log and through any other default logger.
TEST_F(LogFileTest, MessageLinesAreTheTextsOfTheirFormat) {
  const MessageLineCase cases[] = {
      {false, "127.0.0.9", 5, "abc\r\n", false, 3},
      {true, "127.0.0.10", 5, std::string("ab\0cd", 5), false, 5},
      {false, "127.0.0.11", 0, "", true, 0},
      {true, "127.0.0.12", -7, "", true, 0},
      {false, "127.0.0.13", 20000, std::string(20000, 'm'), false, 20000},
      {true, "127.0.0.14", 4, "text", false, 0},
      {false, "", 2147483647, "xyz", false, 3},
  };
  struct RestoreDefault {
    std::shared_ptr<logger> before = LoggerManager::Instance().Get();
    ~RestoreDefault() { LoggerManager::Instance().Set(before); }
  } restore;

  auto capture = std::make_shared<TextCapture>();
  LoggerManager::Instance().Set(capture);
  for (const MessageLineCase& c : cases) LogBothForms(c);
  ASSERT_EQ(capture->texts.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(capture->texts[2 * i], capture->texts[2 * i + 1]) << i;
  EXPECT_EQ(capture->texts[0], "IP:127.0.0.9, Recv:5,abc");

  {
    auto log = std::make_shared<Log>(name, true, base, Log::kMaxFileSize);
    log->SetLevel(logger::LOG_DEBUG);
    LoggerManager::Instance().Set(log);
    for (const MessageLineCase& c : cases) LogBothForms(c);
    LoggerManager::Instance().Set(nullptr);
  }  // the Log writes everything before it goes
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  const std::string head = "[" + name + "] [debug] ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_NE(lines[i].find(head), std::string::npos) << i;
    EXPECT_EQ(lines[i].substr(lines[i].find(head) + head.size()), capture->texts[i]) << i;
  }
}

// A writer that does not keep up (held here) costs lines, not memory: the
// messages waiting stay within the budget, the rest are counted, and the
// count is written once in their place.
TEST_F(LogFileTest, FloodAgainstAStuckWriterStaysWithinTheBudgetAndCountsTheDroppedLines) {
  constexpr std::size_t kBudget = 64 * 1024;
  constexpr int kLines = 5000;
  const std::string body(100, 'f');
  int accepted = 0;
  {
    ProbeLog log(name, true, base, Log::kMaxFileSize, kBudget);
    log.SetLevel(logger::LOG_DEBUG);
    std::promise<void> release = HoldWorker(log.Worker());
    for (int i = 0; i < kLines; ++i) {
      log.Output(logger::LOG_DEBUG, "flood " + std::to_string(i) + " " + body);
      if (log.DroppedLines() == 0) accepted = i + 1;
    }
    EXPECT_LE(log.PeakWaitingBytes(), kBudget);
    EXPECT_GT(log.PeakWaitingBytes(), kBudget / 2);
    EXPECT_EQ(log.DroppedLines(), static_cast<std::uint64_t>(kLines - accepted));
    ASSERT_GT(accepted, 100);
    ASSERT_LT(accepted, kLines);
    release.set_value();
    ASSERT_TRUE(log.Drain(std::chrono::seconds(20)));
    EXPECT_EQ(log.WaitingBytes(), 0u);
    // Room again: the next line is written as usual.
    log.Output(logger::LOG_DEBUG, "after the flood");
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(accepted + 2));
  for (int i = 0; i < accepted; ++i)
    ASSERT_EQ(MessageOf(lines[i], name, "debug"), "flood " + std::to_string(i) + " " + body);
  EXPECT_EQ(MessageOf(lines[accepted], name, "warning"),
            "Log dropped " + std::to_string(kLines - accepted) + " lines: the writer fell behind");
  EXPECT_EQ(MessageOf(lines[accepted + 1], name, "debug"), "after the flood");
}

// A shorter message that still fits after longer ones were dropped gets
// the note of those in front of it, so the file keeps the order of events.
TEST_F(LogFileTest, DroppedLinesNoteStandsWhereTheLinesWouldHaveBeen) {
  constexpr std::size_t kBudget = 4096;
  const std::string big(3000, 'b');
  {
    ProbeLog log(name, true, base, Log::kMaxFileSize, kBudget);
    log.SetLevel(logger::LOG_DEBUG);
    std::promise<void> release = HoldWorker(log.Worker());
    log.Output(logger::LOG_DEBUG, big);
    log.Output(logger::LOG_DEBUG, big);  // dropped
    log.Output(logger::LOG_DEBUG, big);  // dropped
    log.Output(logger::LOG_DEBUG, "small");
    release.set_value();
  }
  const std::vector<std::string> lines = ReadLines(File());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0], name, "debug"), big);
  EXPECT_EQ(MessageOf(lines[1], name, "warning"), "Log dropped 2 lines: the writer fell behind");
  EXPECT_EQ(MessageOf(lines[2], name, "debug"), "small");
}

// Where the file cannot be opened the Log is made anyway and its callers
// never notice; it says so once on standard error, and once the obstacle is
// gone it opens the file at the next rotation, with the count of the lines
// it could not write first.
TEST_F(LogFileTest, FileThatCannotBeOpenedCostsLinesUntilTheNextAttempt) {
  constexpr std::size_t kMaxSize = 2048;
  constexpr std::size_t kBigLine = 1500;  // with the lost lines past kMaxSize, with the note below it
  struct Case {
    const char* what;
    std::string root;     // the Log's root
    std::string blocker;  // what stands in the way, removed to let it open
    bool blockerIsFile;
  };
  const Case cases[] = {
      {"a folder where the file should be", base + "/dirfile", "", false},
      {"a plain file where a folder should be", base + "/Trade/log/vexmora_agent", base + "/Trade", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Log::FilePath(c.root, Today(), name);
    const std::string blocker = c.blocker.empty() ? file : c.blocker;
    fs::remove_all(base);
    fs::create_directories(fs::path(blocker).parent_path());
    if (c.blockerIsFile) {
      std::ofstream(blocker) << "in the way\n";
    } else {
      fs::create_directories(blocker);
    }
    testing::internal::CaptureStderr();
    {
      Log log(name, true, c.root, kMaxSize);
      log.SetLevel(logger::LOG_DEBUG);
      for (int i = 0; i < 5; ++i) log.Output(logger::LOG_DEBUG, "unwritten " + std::to_string(i));
      ASSERT_TRUE(log.Drain(std::chrono::seconds(20)));
      fs::remove_all(blocker);
      // Not tried again within a second of the failure: this one is lost
      // too (unless the machine took that second)...
      log.Output(logger::LOG_DEBUG, "still unwritten");
      // ...and this one takes the lost bytes past a file's size.
      log.Output(logger::LOG_DEBUG, std::string(kBigLine, 'x'));
      log.Output(logger::LOG_DEBUG, "written again");
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("NetServer: cannot write the log file"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("cannot write the log file"), errors.rfind("cannot write the log file")) << errors;
    EXPECT_NE(errors.find("NetServer: writing the log file"), std::string::npos) << errors;
    std::vector<std::string> lines = ReadLines(file);
    ASSERT_GE(lines.size(), 3u);
    const bool slow = lines.size() == 4;  // the second had passed
    if (slow) {
      EXPECT_EQ(MessageOf(lines[1], name, "debug"), "still unwritten");
      lines.erase(lines.begin() + 1);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(MessageOf(lines[0], name, "warning"),
              std::string("Log file was not writable: ") + (slow ? "5" : "6") + " lines lost");
    EXPECT_EQ(MessageOf(lines[1], name, "debug"), std::string(kBigLine, 'x'));
    EXPECT_EQ(MessageOf(lines[2], name, "debug"), "written again");
  }
}

// Counts the occurrences of `part` in `text`.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The file's handle is made not inheritable, and on Linux the log's open
// file has FD_CLOEXEC: a child process the host starts holds no log file.
TEST_F(LogFileTest, TheFileHandleIsNotInheritedByChildProcesses) {
  NetServer::platform::MakeDirs(base);
  NetServer::platform::AppendFile file;
  ASSERT_EQ(file.Open(NetServer::platform::ToNativePath(base + "/plain.log"), false), "");
#if defined(_WIN32)
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(file.NativeHandle()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
#else
  EXPECT_NE(fcntl(static_cast<int>(file.NativeHandle()), F_GETFD) & FD_CLOEXEC, 0);
  Log log(name, true, base, Log::kMaxFileSize);
  const fs::path target = fs::canonical(File());
  int found = 0;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(fd.path(), ignored) != target) continue;
    ++found;
    EXPECT_NE(fcntl(std::stoi(fd.path().filename().string()), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(found, 1) << "the log file should be open once";
#endif
}

// A folder that cannot be made is reported with the system's reason, and
// the folders made on the way are removed again.
TEST_F(LogFileTest, AFolderThatCannotBeMadeIsReportedWithItsReasonAndLeavesNoFolders) {
#if defined(_WIN32)
  const std::size_t length = 33000;  // beyond what the system allows with the long-path prefix
#else
  const std::size_t length = 5042;  // beyond PATH_MAX
#endif
  std::string root = base;
  while (root.size() < length) root += "/" + std::string(40, 'd');
  testing::internal::CaptureStderr();
  {
    Log log(name, true, root, Log::kMaxFileSize);
    log.Output(logger::LOG_DEBUG, "unwritten");
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(errors, "NetServer: cannot write the log file"), 1u) << errors;
  EXPECT_NE(errors.find("cannot create the folder " + base + "/"), std::string::npos) << errors;
#if !defined(_WIN32)
  EXPECT_NE(errors.find("file name too long (ENAMETOOLONG 36)"), std::string::npos) << errors;
#endif
  EXPECT_FALSE(fs::exists(base)) << "folders were left behind";
}

#if !defined(_WIN32)
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Another user's folders and links never take the log: a link planted
// where the file goes, a dated folder planted in a folder everyone may
// write, another user's log folder. The server runs without the file, says
// why once, and the file the link points to stays untouched.
TEST_F(LogFileTest, TheLogIsNeverRedirectedThroughAnotherUsersFolderOrALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make the folders of another user (uid 65534)";
  constexpr uid_t kOther = 65534;
  fs::create_directories(base);
  const std::string secret = base + "/secret";
  WriteText(secret, "root only\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string shared = base + "/shared";  // like /tmp
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);

  // Plants root/agent_DATE (made by `owner`) with the log file's name as a
  // link to the secret file.
  const auto plant = [&](const std::string& root, uid_t owner) {
    const std::string file = Log::FilePath(root, Today(), name);
    const std::string dated = fs::path(file).parent_path().string();
    fs::create_directories(dated);
    ASSERT_EQ(chown(dated.c_str(), owner, owner), 0);
    fs::create_symlink(secret, file);
    ASSERT_EQ(lchown(file.c_str(), owner, owner), 0);
  };
  struct Case {
    const char* what;
    std::string root;
    std::function<void()> prepare;
    std::string reason;
  };
  const Case cases[] = {
      {"a dated folder planted in a log folder everyone may write", shared, [&] { plant(shared, kOther); },
       "the log folder " + shared + " is refused: its group or others may write it (mode 1777)"},
      {"another user's log folder in a folder everyone may write", shared + "/other",
       [&] {
         fs::create_directories(shared + "/other");
         ASSERT_EQ(chown((shared + "/other").c_str(), kOther, kOther), 0);
         plant(shared + "/other", kOther);
       },
       "is refused: it belongs to another user (uid 65534)"},
      {"another user's dated folder in the library's own log folder", base + "/own",
       [&] {
         NetServer::platform::MakeDirs(base + "/own");
         plant(base + "/own", kOther);
       },
       "the folder " + fs::path(Log::FilePath(base + "/own", Today(), name)).parent_path().string() +
           " is refused: it belongs to another user (uid 65534)"},
      {"a link where the file goes, in the library's own folders", base + "/mine", [&] { plant(base + "/mine", 0); },
       "it is a symbolic link, which the log never follows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    testing::internal::CaptureStderr();
    {
      Log log(name, true, c.root, Log::kMaxFileSize);
      log.SetLevel(logger::LOG_DEBUG);
      for (int i = 0; i < 3; ++i) log.Output(logger::LOG_DEBUG, "peer text " + std::to_string(i));
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(errors, "NetServer: cannot write the log file"), 1u) << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    EXPECT_EQ(ReadFile(secret), "root only\n");
    EXPECT_TRUE(fs::is_symlink(Log::FilePath(c.root, Today(), name))) << "the planted link is left alone";
  }
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

#endif

#if defined(_WIN32)
// A link planted where the file goes is refused (opened as a reparse point,
// never followed), and the file it points to stays untouched.
TEST_F(LogFileTest, TheLogIsNeverRedirectedThroughAnotherUsersFolderOrALink) {
  const std::string secret = base + "/secret";
  const std::string file = File();
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(secret, std::ios::binary) << "root only\n";
  const std::wstring link = NetServer::platform::ToNativePath(file);
  const std::wstring target = NetServer::platform::ToNativePath(secret);
  // Some systems report success and make no link (Wine): looked at again.
  const BOOL made = CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system makes no symbolic link here (without developer mode or the privilege, or under "
                    "Wine); another user's folders are a POSIX check";
  }
  testing::internal::CaptureStderr();
  {
    Log log(name, true, base, Log::kMaxFileSize);
    log.SetLevel(logger::LOG_DEBUG);
    log.Output(logger::LOG_DEBUG, "peer text");
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(errors, "NetServer: cannot write the log file"), 1u) << errors;
  EXPECT_NE(errors.find("reparse point"), std::string::npos) << errors;
  EXPECT_EQ(ReadFile(secret), "root only\n");
}

TEST_F(LogFileTest, AFullDiskCostsWholeLinesAndTheirCountFollowsOnceThereIsSpace) {
  GTEST_SKIP() << "needs a small file system in a Linux mount namespace";
}
#else
// The lines of one full-disk run, numbered.
std::string DiskLine(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "line %04d ", n);
  return text + std::string(90, 'x');
}

constexpr char kInNamespace[] = "NETSERVER_TEST_IN_MOUNT_NAMESPACE";

// A full disk, in a small file system of its own: the writes the system
// cuts short leave whole lines only, the lines not written are counted and
// the count is written once there is space again, and standard error gets
// one line for the failure and one for the recovery. The test runs again as
// a child process in a private mount namespace, where it may mount the
// small file system.
TEST_F(LogFileTest, AFullDiskCostsWholeLinesAndTheirCountFollowsOnceThereIsSpace) {
  if (std::getenv(kInNamespace) == nullptr) {
    const std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    std::vector<std::string> probe = unshare;
    probe.push_back("/bin/true");
    if (access(unshare[0].c_str(), X_OK) != 0 || testing_support::RunHost(probe).exitCode != 0) {
      GTEST_SKIP() << "needs a private mount namespace (unshare --mount), which this system does not give";
    }
    std::string self;
    ASSERT_TRUE(NetServer::platform::ExecutablePath(self));
    std::vector<std::string> child = unshare;
    child.push_back(self);
    child.push_back(std::string("--gtest_filter=") + testing::UnitTest::GetInstance()->current_test_suite()->name() +
                    "." + testing::UnitTest::GetInstance()->current_test_info()->name());
    testing_support::SetEnv(kInNamespace, "1");
    const testing_support::RunResult run = testing_support::RunHost(child);
    testing_support::SetEnv(kInNamespace, nullptr);
    ASSERT_TRUE(run.ended) << "the child hung";
    EXPECT_EQ(run.exitCode, 0) << "the child's test failed; its output is above";
    return;
  }
  // In the child, in its own mount namespace.
  const std::string disk = base + "/disk";
  fs::create_directories(disk);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string filler = disk + "/filler";
  WriteText(filler, std::string(56 * 1024, 'f'));  // 8 KiB left
  const std::string root = disk + "/log";
  constexpr std::size_t kMaxSize = 16 * 1024;  // lines lost past this try the file again
  int next = 0;
  testing::internal::CaptureStderr();
  {
    Log log(name, true, root, kMaxSize);
    log.SetLevel(logger::LOG_DEBUG);
    const auto write = [&](int count) {
      for (int i = 0; i < count; ++i) log.Output(logger::LOG_DEBUG, DiskLine(next++));
      ASSERT_TRUE(log.Drain(std::chrono::seconds(20)));
    };
    write(200);  // fills the disk
    write(200);  // lost; the file is tried again meanwhile and still full
    fs::remove(filler);
    write(200);  // lost until the next attempt, then written
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(errors, "NetServer: cannot write the log file"), 1u) << errors;
  EXPECT_NE(errors.find("no space left on the device (ENOSPC 28)"), std::string::npos) << errors;
  EXPECT_EQ(Count(errors, "NetServer: writing the log file " + Log::FilePath(root, Today(), name) + " again"), 1u)
      << errors;

  // Whole lines in order; the notes count every line missing, and once the
  // last note's next line is written nothing more is missing.
  int expected = 0;
  std::uint64_t noted = 0;
  std::uint64_t missingAfterLastNote = 0;
  bool lineAfterNote = false;
  int written = 0;
  for (const std::string& file : RotatedFiles(Log::FilePath(root, Today(), name))) {
    for (const std::string& line : ReadLines(file)) {
      if (line.find("] [warning] ") != std::string::npos) {
        const std::string text = MessageOf(line, name, "warning");
        const std::string head = "Log file was not writable: ";
        ASSERT_EQ(text.substr(0, head.size()), head) << line;
        noted += std::stoull(text.substr(head.size()));
        ASSERT_EQ(text.substr(text.size() - 11), " lines lost") << line;
        lineAfterNote = true;
        missingAfterLastNote = 0;
        continue;
      }
      const std::string text = MessageOf(line, name, "debug");
      const int n = std::stoi(text.substr(5, 4));
      ASSERT_EQ(text, DiskLine(n)) << "a torn line";
      ASSERT_GE(n, expected) << "out of order";
      if (!lineAfterNote) missingAfterLastNote += static_cast<std::uint64_t>(n - expected);
      lineAfterNote = false;
      expected = n + 1;
      ++written;
    }
  }
  EXPECT_EQ(noted, static_cast<std::uint64_t>(next - written)) << "every line not written is counted";
  EXPECT_EQ(missingAfterLastNote, 0u) << "lines lost after the last note";
  EXPECT_EQ(expected, next) << "the last lines are written";
  EXPECT_GT(written, 20);
  EXPECT_LT(written, 500);
}
#endif

}  // namespace
