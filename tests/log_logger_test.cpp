// Base logger, LoggerManager and LogPrintf, used through the shared library
// as a host would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetServer/log/LoggerManager.h"
#include "NetServer/log/logger.h"
#include "support/Wait.h"

namespace {

// Collects what Printf hands to Output.
class CapturingLogger : public logger {
 public:
  // Applies no threshold and prints nothing, so each call a test makes shows up here and stdout
  // stays empty. The level is stored as an int, which lets tests compare with pairs such as (4,
  // "text").
  void Output(LogLevelType level, const std::string& text) override { messages.emplace_back(level, text); }
  std::vector<std::pair<int, std::string>> messages;
};

// Printf takes a va_list, so this wrapper builds one from ordinary arguments. Once Printf has used
// the list, va_end is the only thing that may be done with it.
void CallPrintf(logger& target, logger::LogLevelType level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  target.Printf(level, format, args);
  va_end(args);
}

// Takes the level as an int so that tests can also pass 0 and 6, which have no named level.
// Captures cannot be nested, so the caller must not be capturing stdout already.
std::string ConsoleOutput(logger& target, int level, const std::string& text) {
  testing::internal::CaptureStdout();
  target.Output(static_cast<logger::LogLevelType>(level), text);
  return testing::internal::GetCapturedStdout();
}

const char kStampPattern[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// The stdout line for a message; the runtime may turn the line feed into CR LF.
std::regex ConsoleLine(const std::string& colour, const std::string& word, const std::string& text) {
  // All three arguments go into the expression unescaped: colour patterns must escape their own
  // bracket, and a text with characters such as { or ? needs a plain search instead.
  return std::regex(colour + R"(\[)" + word + R"(\]\[)" + kStampPattern + R"(\]-)" + text + "\x1b\\[0m\r?\n");
}

// Installs nothing by default and leaves no default logger behind.
class LoggerManagerTest : public testing::Test {
 protected:
  // The manager outlives each test, so a logger left in it would reach the next one. TearDown also
  // runs after a failed ASSERT has ended the test body early.
  void TearDown() override { LoggerManager::Instance().Set(nullptr); }
};

// Runs first: no test of this program has installed a logger yet.
TEST(LoggerManagerFresh, HoldsNoLoggerUntilOneIsSet) { EXPECT_EQ(LoggerManager::Instance().Get(), nullptr); }

TEST(ConsoleOutput, EachLevelHasItsColourAndWord) {
  struct Case {
    int level;
    const char* colourPattern;
    const char* word;
  };
  const Case cases[] = {
      {logger::LOG_DEBUG, "\x1b\\[1;32;40m", "debug"},
      {logger::LOG_INFO, "\x1b\\[0m", "info"},
      {logger::LOG_WARNING, "\x1b\\[1;33;40m", "warning"},
      {logger::LOG_ERROR, "\x1b\\[1;31;40m", "error"},
      {logger::LOG_FATAL, "\x1b\\[1;35;40m", "fatal"},
      {0, "", ""},
      {6, "", ""},
  };
  logger console;
  // The default threshold of 1 would drop the level 0 case, so it is lowered first.
  console.SetLevel(static_cast<logger::LogLevelType>(0));
  for (const Case& c : cases) {
    const std::string line = ConsoleOutput(console, c.level, "Net Start success");
    EXPECT_TRUE(std::regex_match(line, ConsoleLine(c.colourPattern, c.word, "Net Start success")))
        << "level " << c.level << ": " << line;
  }
}

TEST(ConsoleOutput, ThresholdDropsLowerLevels) {
  logger console;  // threshold 1
  for (int level = 1; level <= 5; ++level) EXPECT_FALSE(ConsoleOutput(console, level, "x").empty()) << level;
  EXPECT_TRUE(ConsoleOutput(console, 0, "x").empty());

  console.SetLevel(logger::LOG_WARNING);
  for (int level = 1; level <= 5; ++level) {
    // The threshold itself still passes: with warning (3) set, levels 1 and 2 give nothing and 3
    // to 5 are printed.
    EXPECT_EQ(ConsoleOutput(console, level, "x").empty(), level < 3) << level;
  }

  console.SetLevel(static_cast<logger::LogLevelType>(0));
  EXPECT_TRUE(std::regex_match(ConsoleOutput(console, 0, "zero"), ConsoleLine("", "", "zero")));
}

TEST(ConsoleOutput, TextIsPrintedLiterally) {
  logger console;
  const std::string line = ConsoleOutput(console, logger::LOG_INFO, "100%d %s %n {} {0}");
  // A plain search, because the braces in this text have a meaning in a regular expression. Had
  // the text been used as a format, %d or {} would have been replaced.
  EXPECT_NE(line.find("]-100%d %s %n {} {0}\x1b[0m"), std::string::npos) << line;
}

// Local seconds for a wall-clock time in this machine's time zone.
std::int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving time applies; a fixed 0 would move the May time
  // by an hour in zones that observe it.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

TEST(ConsoleTimeStamp, SecondsAndMillisecondsComeFromOneReading) {
  struct Case {
    std::int64_t seconds;
    std::uint64_t subTicks;  // 100 ns ticks past the second
    const char* expected;
  };
  // The expected strings are local times, so the seconds are derived through mktime and the cases
  // hold in any time zone.
  const std::int64_t may1 = LocalSeconds(2024, 5, 1, 9, 30, 0);
  const std::int64_t jan5 = LocalSeconds(2024, 1, 5, 3, 4, 5);
  const Case cases[] = {
      {may1, 420000, "2024-05-01 09:30:00.042"},
      {may1, 70000, "2024-05-01 09:30:00.007"},
      {may1, 0, "2024-05-01 09:30:00.000"},
      {may1, 9999999, "2024-05-01 09:30:00.999"},  // last tick of the second stays in it
      {jan5, 1230000, "2024-01-05 03:04:05.123"},
  };
  for (const Case& c : cases) {
    // One second is 10000000 ticks and one millisecond 10000. 420000 ticks therefore give .042,
    // and 9999999 give .999 because the remainder is cut, not rounded up into the next second.
    const std::uint64_t ticks = static_cast<std::uint64_t>(c.seconds) * 10000000u + c.subTicks;
    EXPECT_EQ(logger::FormatTimeStamp(ticks), c.expected);
  }
}

TEST(Printf, FormatsWithTheCallersArguments) {
  CapturingLogger capture;
  // More arguments than fit in registers: a reused, already consumed argument
  // list shows up as wrong values here.
  CallPrintf(capture, logger::LOG_ERROR, "%d %d %d %d %d %d %d %d %s|%s", 1, 2, 3, 4, 5, 6, 7, 8, "nine", "ten");
  CallPrintf(capture, logger::LOG_DEBUG, "IP:%s, Recv:%d,%s", "10.0.0.7", 5, "hello");
  CallPrintf(capture, logger::LOG_INFO, "%s", "args keep %d and {} as text");
  ASSERT_EQ(capture.messages.size(), 3u);
  EXPECT_EQ(capture.messages[0], std::make_pair(4, std::string("1 2 3 4 5 6 7 8 nine|ten")));
  EXPECT_EQ(capture.messages[1], std::make_pair(1, std::string("IP:10.0.0.7, Recv:5,hello")));
  EXPECT_EQ(capture.messages[2].second, "args keep %d and {} as text");
}

TEST(Printf, LongTextIsNotCut) {
  // Lengths around the one-pass buffer, and one far beyond it.
  for (std::size_t length : {16382u, 16383u, 16384u, 16385u, 100000u}) {
    CapturingLogger capture;
    // The two angle brackets make up the rest, so the formatted text has exactly the length under
    // test, and a cut at either end loses a bracket.
    const std::string big(length - 2, 'z');
    CallPrintf(capture, logger::LOG_DEBUG, "<%s>", big.c_str());
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].second, "<" + big + ">") << length;
  }
}

// A logger whose Output logs again on the same thread (for instance to
// report on its own work) must still receive the outer text intact.
TEST(Printf, OutputThatLogsAgainKeepsTheOuterText) {
  class EchoingLogger : public logger {
   public:
    void Output(LogLevelType level, const std::string& text) override {
      // Only the outer call sees depth 0 and logs again; the nested call sees 1 and does not,
      // which ends the recursion.
      if (depth++ == 0) CallPrintf(*this, level, "inner %s", "line");
      --depth;
      // Stored after the nested call on purpose: if both calls shared one text buffer, the outer
      // text would read "inner line" by now.
      messages.push_back(text);
    }
    int depth = 0;
    std::vector<std::string> messages;
  } echoing;
  CallPrintf(echoing, logger::LOG_DEBUG, "outer %d", 1);
  // The second round shows that nesting left nothing behind that spoils a later message.
  CallPrintf(echoing, logger::LOG_DEBUG, "outer %d", 2);
  EXPECT_EQ(echoing.messages, (std::vector<std::string>{"inner line", "outer 1", "inner line", "outer 2"}));
}

TEST(Printf, NullAndEmptyFormatsProduceNoMessageButAnEmptyResultDoes) {
  CapturingLogger capture;
  CallPrintf(capture, logger::LOG_DEBUG, nullptr);
  CallPrintf(capture, logger::LOG_DEBUG, "");
  EXPECT_TRUE(capture.messages.empty());
  // Here the format is not empty, only its result, so the message must still arrive.
  CallPrintf(capture, logger::LOG_DEBUG, "%s", "");
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].second, "");
}

int MeasureWide(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // With no buffer and size 0, vsnprintf only reports the length it would write, or a negative
  // value when the formatting fails.
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  return n;
}

TEST(Printf, FormattingErrorGivesOneEmptyMessage) {
  // A wide character that the C locale cannot convert makes the C library's
  // formatting fail, where the library reports that.
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  if (MeasureWide("%ls", bad) >= 0) GTEST_SKIP() << "this C library formats the text without an error";
  CapturingLogger capture;
  CallPrintf(capture, logger::LOG_WARNING, "%ls", bad);
  ASSERT_EQ(capture.messages.size(), 1u);
  // The failed message keeps its level (3, warning) and arrives with empty text instead of being
  // dropped.
  EXPECT_EQ(capture.messages[0], std::make_pair(3, std::string()));
}

TEST_F(LoggerManagerTest, LogPrintfWithoutDefaultLoggerDoesNothing) {
  auto capture = std::make_shared<CapturingLogger>();
  LoggerManager::Instance().Set(capture);
  // Setting a logger and then clearing it proves that the old one is really let go: a late message
  // would still land in capture.
  LoggerManager::Instance().Set(nullptr);
  testing::internal::CaptureStdout();
  LogPrintf("Conn:%s", "192.168.1.20");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(capture->messages.empty());
}

TEST_F(LoggerManagerTest, LogPrintfLogsAtDebugThroughTheDefaultLogger) {
  auto capture = std::make_shared<CapturingLogger>();
  LoggerManager::Instance().Set(capture);
  LogPrintf("Conn:%s", "192.168.1.20");
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#endif
  LogPrintf(nullptr);
  LogPrintf("");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  LogPrintf("%s", "");
  // Four calls but two messages: the null and the empty format are ignored, while "%s" with an
  // empty argument counts.
  ASSERT_EQ(capture->messages.size(), 2u);
  EXPECT_EQ(capture->messages[0], std::make_pair(1, std::string("Conn:192.168.1.20")));
  EXPECT_EQ(capture->messages[1], std::make_pair(1, std::string()));
}

TEST_F(LoggerManagerTest, EmptyTextOnTheConsoleEndsWithHyphenAndReset) {
  LoggerManager::Instance().Set(std::make_shared<logger>());
  testing::internal::CaptureStdout();
  LogPrintf("%s", "");
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(line, ConsoleLine("\x1b\\[1;32;40m", "debug", ""))) << line;
  EXPECT_NE(line.find("]-\x1b[0m"), std::string::npos);
}

TEST_F(LoggerManagerTest, HolderKeepsOneReferenceAndDropsItOnReplace) {
  auto first = std::make_shared<CapturingLogger>();
  auto second = std::make_shared<CapturingLogger>();
  LoggerManager::Instance().Set(first);
  // One reference is the local variable, the other the manager's. The pointer returned by Get
  // below is a temporary, gone before the next count is taken.
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(LoggerManager::Instance().Get().get(), first.get());
  LoggerManager::Instance().Set(second);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(LoggerManager::Instance().Get().get(), second.get());
}

class CountedLogger : public logger {
 public:
  // Keeps a reference to the caller's counter, which must outlive the logger because the
  // destructor writes to it.
  explicit CountedLogger(int& destroyed) : destroyed_(destroyed) {}
  ~CountedLogger() override { ++destroyed_; }

 private:
  int& destroyed_;
};

TEST_F(LoggerManagerTest, DerivedLoggerIsDestroyedAsItselfHoweverHeld) {
  int destroyed = 0;
  LoggerManager::Instance().Set(std::make_shared<CountedLogger>(destroyed));
  LoggerManager::Instance().Set(nullptr);  // last reference goes here
  EXPECT_EQ(destroyed, 1);
  // A shared_ptr from make_shared remembers the concrete type, but this pointer deletes through
  // the base class and so depends on logger having a virtual destructor.
  std::unique_ptr<logger> plain(new CountedLogger(destroyed));
  plain.reset();
  EXPECT_EQ(destroyed, 2);
}

// Lines go on on other threads, through both calls, while the default
// logger is replaced again and again. The holder's last reference to a
// replaced logger goes once Set returns (here that ends it: it is marked
// ended, its memory kept so that a late line shows rather than crashes);
// no line may reach a logger after that.
class EndedLogger : public logger {
 public:
  void Output(LogLevelType, const std::string&) override {
    if (ended.load()) ++linesAfterEnd;
    // A line that takes a while: a replacement that does not wait for it
    // ends this logger in the middle.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (ended.load()) ++linesAfterEnd;
    ++lines;
  }
  std::atomic<bool> ended{false};
  std::atomic<int> linesAfterEnd{0};
  std::atomic<long> lines{0};
};

TEST_F(LoggerManagerTest, AReplacedLoggerGetsNoLineOnceSetHasReturned) {
  constexpr int kReplacements = 300;
  std::vector<std::unique_ptr<EndedLogger>> loggers;
  for (int i = 0; i < kReplacements; ++i) loggers.emplace_back(new EndedLogger);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&done, t] {
      const std::string ip = "127.0.0.1";
      for (long i = 0; !done.load() && i < 50000000; ++i) {
        if (t % 2 == 0) {
          LogPrintf("line %ld", i);
        } else {
          LogMessageLine("Recv", ip, 4, "body", 4);
        }
      }
    });
  }
  for (auto& next : loggers) {
    EndedLogger* const raw = next.get();
    LoggerManager::Instance().Set(
        std::shared_ptr<logger>(raw, [](logger* l) { static_cast<EndedLogger*>(l)->ended = true; }));
    // Let lines reach this one before the next replaces it.
    testing_support::WaitUntil([raw] { return raw->lines.load() >= 8; }, std::chrono::seconds(10),
                               std::chrono::microseconds(50));
  }
  LoggerManager::Instance().Set(nullptr);
  done = true;
  for (auto& w : writers) w.join();
  long total = 0;
  for (auto& l : loggers) {
    EXPECT_TRUE(l->ended.load());
    EXPECT_EQ(l->linesAfterEnd.load(), 0);
    total += l->lines.load();
  }
  EXPECT_GT(total, 0);
}

}  // namespace
