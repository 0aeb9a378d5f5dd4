// The log file's recovery, on real files: a file that failed is tried again
// within seconds and at stop, a removed file or folder is made again, a torn
// last line is ended, a rotation that cannot rename goes on in the open
// file, and every line not written is counted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/NetServer.h"
#include "NetServer/log/Log.h"
#include "NetServer/log/LoggerManager.h"
#include "NetServer/platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Wait.h"

#if defined(_WIN32)
#include <process.h>
#define NETSERVER_TEST_GETPID _getpid
#else
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#define NETSERVER_TEST_GETPID getpid
#endif

namespace fs = std::filesystem;
using testing_support::Clock;
using testing_support::ReadFile;
using testing_support::Seconds;
using testing_support::WaitUntil;

namespace {

#if defined(_WIN32)
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

// Generous for a loaded machine; the recovery itself takes about a second.
constexpr auto kDeadline = std::chrono::seconds(20);
// What "within seconds" must beat: the minute a failed file once waited.
constexpr double kRecoverWithin = 5.0;

std::tm Today() {
  std::tm tm{};
  NetServer::platform::LocalTime(NetServer::platform::Time64(), tm);
  return tm;
}

// One line of the file: its level word and its text.
struct Line {
  std::string level;
  std::string text;
};

// The lines of `path` (each must end with kEol) split into level and text.
std::vector<Line> ReadLines(const std::string& path, const std::string& name) {
  const std::string text = ReadFile(path);
  const std::string tag = "] [" + name + "] [";
  std::vector<Line> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find(kEol, pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line in " << path << ": " << text.substr(pos);
      break;
    }
    const std::string line = text.substr(pos, end - pos);
    pos = end + kEol.size();
    const std::size_t at = line.find(tag);
    const std::size_t close = at == std::string::npos ? at : line.find("] ", at + tag.size());
    if (line.empty() || line[0] != '[' || close == std::string::npos) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    lines.push_back({line.substr(at + tag.size(), close - at - tag.size()), line.substr(close + 2)});
  }
  return lines;
}

// The count of a note "Log file <why>: N lines lost"; -1 when `line` is none.
long long NoteCount(const Line& line, const std::string& why) {
  const std::string head = "Log file " + why + ": ";
  const std::string tail = " lines lost";
  if (line.level != "warning" || line.text.compare(0, head.size(), head) != 0 || line.text.size() <= tail.size() ||
      line.text.compare(line.text.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  return std::stoll(line.text.substr(head.size()));
}

// Numbered lines "line N" of a steady stream.
std::string Numbered(int n) { return "line " + std::to_string(n); }

class LogRecoverTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string exeDir;
    ASSERT_TRUE(NetServer::platform::GetModuleDir(exeDir));
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info->name();
    for (char& c : test) {
      if (c == '/') c = '_';
    }
    base = exeDir + "/lrt_tmp/" + std::to_string(NETSERVER_TEST_GETPID()) + "/" + test;
    fs::remove_all(base);
    name = "lr";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
    const fs::path processDir = fs::path(base).parent_path();
    fs::remove(processDir, ignored);
    fs::remove(processDir.parent_path(), ignored);
  }
  std::string File(const std::string& root) const { return Log::FilePath(root, Today(), name); }
  std::string File() const { return File(base); }

#if !defined(_WIN32)
  // True in the child that runs this test again in a private mount
  // namespace (Linux, as root); in the parent it runs that child, and
  // reports its result or why it cannot, and returns false.
  bool InMountNamespace(bool& skipped);
#endif

  std::string base;
  std::string name;
};

#if !defined(_WIN32)
bool LogRecoverTest::InMountNamespace(bool& skipped) {
  skipped = false;
  static const char kInNamespace[] = "NETSERVER_TEST_IN_MOUNT_NAMESPACE";
  if (std::getenv(kInNamespace) != nullptr) return true;
  const std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  std::vector<std::string> probe = unshare;
  probe.push_back("/bin/true");
  if (access(unshare[0].c_str(), X_OK) != 0 || testing_support::RunHost(probe).exitCode != 0) {
    skipped = true;
    return false;
  }
  std::string self;
  EXPECT_TRUE(NetServer::platform::ExecutablePath(self));
  std::vector<std::string> child = unshare;
  child.push_back(self);
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  child.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  testing_support::SetEnv(kInNamespace, "1");
  const testing_support::RunResult run = testing_support::RunHost(child);
  testing_support::SetEnv(kInNamespace, nullptr);
  EXPECT_TRUE(run.ended) << "the child hung";
  EXPECT_EQ(run.exitCode, 0) << "the child's test failed; its output is above";
  return false;
}
#endif

// A file that cannot be opened (a folder in its place) costs the lines
// while it cannot; once it can, it is tried again within about a second
// with the next line, at once at a server's stop (Log::RetryAndDrain), and
// at the log's end, and the note counts what was lost, as LostLines does.
TEST_F(LogRecoverTest, AFileThatCouldNotBeOpenedIsTriedAgainWithinSecondsAtStopAndAtTheEnd) {
  enum class Then { kNextLines, kStop, kEnd };
  const struct {
    const char* what;
    Then then;
  } cases[] = {{"lines go on", Then::kNextLines}, {"the server stops", Then::kStop}, {"the log ends", Then::kEnd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::create_directories(File());  // a folder where the file should be
    testing::internal::CaptureStderr();
    std::uint64_t lost = 0;
    double took = 0;
    {
      Log log(name, true, base, Log::kMaxFileSize);
      log.SetLevel(logger::LOG_DEBUG);
      for (int i = 0; i < 5; ++i) log.Output(logger::LOG_DEBUG, Numbered(i));
      ASSERT_TRUE(log.Drain(kDeadline));
      EXPECT_EQ(log.LostLines(), 5u);
      fs::remove_all(File());
      const auto back = Clock::now();
      if (c.then == Then::kNextLines) {
        int next = 5;
        EXPECT_TRUE(WaitUntil(
            [&] {
              log.Output(logger::LOG_DEBUG, Numbered(next++));
              return log.Drain(kDeadline) && fs::is_regular_file(File()) && fs::file_size(File()) > 0;
            },
            kDeadline, std::chrono::milliseconds(50)));
        took = Seconds(Clock::now() - back);
        EXPECT_LT(took, kRecoverWithin);
      } else if (c.then == Then::kStop) {
        ASSERT_TRUE(log.RetryAndDrain(kDeadline));
        EXPECT_TRUE(fs::is_regular_file(File())) << "the stop tries the file at once";
      }
      lost = log.LostLines();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("NetServer: cannot write the log file"), std::string::npos) << errors;
    EXPECT_NE(errors.find("NetServer: writing the log file"), std::string::npos) << errors;
    const std::vector<Line> lines = ReadLines(File(), name);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(NoteCount(lines[0], "was not writable"), static_cast<long long>(lost)) << lines[0].text;
    EXPECT_GE(lost, 5u);
    if (c.then == Then::kNextLines) {
      // Every line after the note is there, up to the last one written.
      ASSERT_GE(lines.size(), 2u);
      const int first = std::stoi(lines[1].text.substr(5));
      EXPECT_EQ(static_cast<std::uint64_t>(first), lost) << "the lines before the note are the lost ones";
      for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, Numbered(first + int(i) - 1));
      std::printf("[ figure ] file back to its note: %.2f s\n", took);
    } else {
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_EQ(lost, 5u);
    }
  }
}

void NETSERVER_STDCALL OnClient(const std::string&) {}
void NETSERVER_STDCALL OnMessage(const std::string&, const char*, int) {}

// A server's Stop writes the note of a file that came back just before it,
// and log_lines_lost reports every line not written, as the note does.
TEST_F(LogRecoverTest, AServerStopWritesTheNoteAndItsStatsCountTheLostLines) {
  fs::create_directories(File());
  testing::internal::CaptureStderr();
  auto log = std::make_shared<Log>(name, true, base, Log::kMaxFileSize);
  log->SetLevel(logger::LOG_DEBUG);
  const std::shared_ptr<logger> before = LoggerManager::Instance().Get();
  LoggerManager::Instance().Set(log);
  struct Restore {
    std::shared_ptr<logger> before;
    ~Restore() { LoggerManager::Instance().Set(before); }
  } restore{before};
  NetServer_Stats stats{};
  {
    CNetServer server("127.0.0.1", 0);
    server.SetConnFunc(OnClient);
    server.SetDisConnFunc(OnClient);
    server.SetRecvFunc(OnMessage);
    ASSERT_EQ(server.Start(), 0) << server.LastError();
    for (int i = 0; i < 7; ++i) log->Output(logger::LOG_DEBUG, Numbered(i));
    ASSERT_TRUE(log->Drain(kDeadline));
    stats.size = sizeof stats;
    ASSERT_EQ(server.GetStats(&stats), 0);
    EXPECT_GE(stats.log_lines_lost, 8u) << "the start line and the seven";
    fs::remove_all(File());
    server.Stop();
    stats.size = sizeof stats;
    ASSERT_EQ(server.GetStats(&stats), 0);
  }
  testing::internal::GetCapturedStderr();
  const std::vector<Line> lines = ReadLines(File(), name);
  // The note, then the stop's own line only when a second passed since the
  // start and that line took the next attempt itself.
  ASSERT_GE(lines.size(), 1u);
  ASSERT_LE(lines.size(), 2u);
  EXPECT_EQ(NoteCount(lines[0], "was not writable"), static_cast<long long>(stats.log_lines_lost)) << lines[0].text;
  EXPECT_EQ(stats.log_lines_lost, log->LostLines());
}

// The open file removed, or its dated folder with it, or moved away, while
// lines stream: within about a second the file is made again at its path.
// After a removal its first line is the note, with the count that
// LostLines gives, and every line after the removal is in the new file or
// counted; after a move nothing is lost: the lines are in the moved file
// and the new one. Not on Windows, where the log holds its file without
// delete sharing: it can be neither removed nor moved while open.
TEST_F(LogRecoverTest, ARemovedOrMovedFileIsMadeAgainWithinSecondsAndItsLostLinesCounted) {
#if defined(_WIN32)
  GTEST_SKIP() << "the log's open file can be neither removed nor moved on Windows";
#endif
  enum class How { kRemoveFile, kRemoveFolder, kMoveFile };
  const struct {
    const char* what;
    How how;
  } cases[] = {{"the file removed", How::kRemoveFile},
               {"the dated folder removed", How::kRemoveFolder},
               {"the file moved away", How::kMoveFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    testing::internal::CaptureStderr();
    constexpr int kBefore = 50;
    constexpr int kMaxLines = 20000;  // bounds the stream
    const std::string moved = File() + ".moved";
    int next = 0;
    int goneAt = 0;
    double took = 0;
    std::uint64_t lost = 0;
    {
      Log log(name, true, base, Log::kMaxFileSize);
      log.SetLevel(logger::LOG_DEBUG);
      const auto stream = [&](int count) {
        for (int i = 0; i < count; ++i) log.Output(logger::LOG_DEBUG, Numbered(next++));
        ASSERT_TRUE(log.Drain(kDeadline));
      };
      stream(kBefore);
      goneAt = next;
      std::error_code error;
      if (c.how == How::kMoveFile) {
        fs::rename(File(), moved, error);
      } else {
        fs::remove_all(c.how == How::kRemoveFolder ? fs::path(File()).parent_path() : fs::path(File()), error);
      }
      ASSERT_FALSE(error) << error.message();
      const auto gone = Clock::now();
      const bool back = WaitUntil(
          [&] {
            stream(10);
            return next >= kMaxLines || !ReadLines(File(), name).empty();
          },
          kDeadline, std::chrono::milliseconds(10));
      took = Seconds(Clock::now() - gone);
      EXPECT_TRUE(back && next < kMaxLines) << "not made again";
      EXPECT_LT(took, kRecoverWithin);
      stream(20);
      lost = log.LostLines();
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::vector<Line> lines = ReadLines(File(), name);
    ASSERT_GE(lines.size(), 2u);
    if (c.how == How::kMoveFile) {
      EXPECT_NE(errors.find("NetServer: the log file " + File() + " was moved away"), std::string::npos) << errors;
      EXPECT_EQ(lost, 0u);
      std::vector<Line> all = ReadLines(moved, name);
      all.insert(all.end(), lines.begin(), lines.end());
      ASSERT_EQ(all.size(), static_cast<std::size_t>(next)) << "every line in the moved file or the new one";
      for (int i = 0; i < next; ++i) ASSERT_EQ(all[i].text, Numbered(i));
      continue;
    }
    EXPECT_NE(errors.find("NetServer: the log file " + File() + " was removed"), std::string::npos) << errors;
    const long long noted = NoteCount(lines[0], "was removed");
    EXPECT_EQ(noted, static_cast<long long>(lost)) << lines[0].text;
    EXPECT_GT(lost, 0u);
    const int first = std::stoi(lines[1].text.substr(5));
    // The lines between the removal and the new file are counted, and at
    // most those since the last check before the removal besides.
    EXPECT_GE(noted, first - goneAt);
    EXPECT_LE(noted, first);
    for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i].text, Numbered(first + int(i) - 1));
    EXPECT_EQ(first + int(lines.size()) - 1, next) << "every line after the note reaches the new file";
    std::printf("[ figure ] %s: made again after %.2f s, %llu of %d lines lost\n", c.what, took,
                static_cast<unsigned long long>(lost), next);
  }
}

// A file whose last line has no end (a process killed inside a write) gets
// one before the first new line; a whole file or an empty one gets nothing.
TEST_F(LogRecoverTest, ATornLastLineIsEndedBeforeTheFirstNewLine) {
  const struct {
    const char* what;
    std::string before;
    std::string added;
  } cases[] = {
      {"torn", "[2024-05-01 09:30:00.042] [lr] [debug] IP:192.168.1.20, Recv:5,he", kEol},
      {"whole", "[2024-05-01 09:30:00.042] [lr] [debug] Net Start success" + kEol, ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::create_directories(fs::path(File()).parent_path());
    std::ofstream(File(), std::ios::binary) << c.before;
    {
      Log log(name, true, base, Log::kMaxFileSize);
      log.SetLevel(logger::LOG_DEBUG);
      log.Output(logger::LOG_DEBUG, "first of the new run");
    }
    const std::string bytes = ReadFile(File());
    ASSERT_EQ(bytes.compare(0, c.before.size() + c.added.size(), c.before + c.added), 0) << bytes;
    const std::string rest = bytes.substr(c.before.size() + c.added.size());
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0], '[') << bytes;
    EXPECT_NE(rest.find("] [lr] [debug] first of the new run" + kEol), std::string::npos) << bytes;
  }
}

#if !defined(_WIN32)
// The dated folder mounted read-only while the log writes (its open file
// stays writable): a rotation cannot rename, and the lines go on into the
// open file instead of being lost; once the folder is writable again the
// next rotation point rotates. Runs in a private mount namespace.
TEST_F(LogRecoverTest, ARotationThatCannotRenameGoesOnInTheOpenFile) {
  bool skipped = false;
  if (!InMountNamespace(skipped)) {
    if (skipped) GTEST_SKIP() << "needs a private mount namespace (unshare --mount, as root)";
    return;
  }
  constexpr std::size_t kMaxSize = 1024;
  const std::string folder = fs::path(File()).parent_path().string();
  testing::internal::CaptureStderr();
  int next = 0;
  {
    Log log(name, true, base, kMaxSize);
    log.SetLevel(logger::LOG_DEBUG);
    const auto write = [&](int count) {
      for (int i = 0; i < count; ++i) log.Output(logger::LOG_DEBUG, Numbered(next++) + " " + std::string(60, 'r'));
      ASSERT_TRUE(log.Drain(kDeadline));
    };
    write(5);
    ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    write(40);
    EXPECT_FALSE(fs::exists(folder + "/" + name + ".1.log"));
    EXPECT_GT(fs::file_size(File()), 2 * kMaxSize) << "the file grew past its size instead";
    umount2(folder.c_str(), MNT_DETACH);
    write(40);
    EXPECT_EQ(log.LostLines(), 0u);
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("cannot write the log file"), std::string::npos) << errors;
  std::vector<std::string> files = {File()};
  for (int i = 1; fs::is_regular_file(folder + "/" + name + "." + std::to_string(i) + ".log"); ++i) {
    files.insert(files.begin(), folder + "/" + name + "." + std::to_string(i) + ".log");
  }
  EXPECT_GE(files.size(), 2u) << "rotating again once it can";
  int expected = 0;
  for (const std::string& file : files) {
    for (const Line& line : ReadLines(file, name)) {
      ASSERT_EQ(line.text, Numbered(expected) + " " + std::string(60, 'r'));
      ++expected;
    }
  }
  EXPECT_EQ(expected, next);
}

// Numbered lines of the full-disk runs, about 100 bytes each.
std::string DiskLine(int n) { return Numbered(n) + " " + std::string(90, 'x'); }

// A full disk (a small file system of its own, in a private mount
// namespace): once space is back, the file is written again within about a
// second with the next lines, or at once at a server's stop; the note
// counts the lines lost, as LostLines does.
TEST_F(LogRecoverTest, AFullDiskIsWrittenAgainWithinSecondsOfSpaceComingBack) {
  bool skipped = false;
  if (!InMountNamespace(skipped)) {
    if (skipped) GTEST_SKIP() << "needs a private mount namespace (unshare --mount, as root)";
    return;
  }
  for (const bool atStop : {false, true}) {
    SCOPED_TRACE(atStop ? "at stop" : "with the next lines");
    const std::string disk = base + "/disk";
    fs::create_directories(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
      std::string at;
      ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string filler = disk + "/filler";
    std::ofstream(filler, std::ios::binary) << std::string(56 * 1024, 'f');
    const std::string root = disk + "/log";
    testing::internal::CaptureStderr();
    int next = 0;
    double took = 0;
    std::uint64_t lost = 0;
    {
      Log log(name, true, root, Log::kMaxFileSize);
      log.SetLevel(logger::LOG_DEBUG);
      for (int round = 0; round < 40 && log.LostLines() == 0; ++round) {
        for (int i = 0; i < 20; ++i) log.Output(logger::LOG_DEBUG, DiskLine(next++));
        ASSERT_TRUE(log.Drain(kDeadline));
      }
      ASSERT_GT(log.LostLines(), 0u) << "the disk did not fill";
      fs::remove(filler);
      const auto back = Clock::now();
      if (atStop) {
        ASSERT_TRUE(log.RetryAndDrain(kDeadline));
      } else {
        EXPECT_TRUE(WaitUntil(
            [&] {
              log.Output(logger::LOG_DEBUG, DiskLine(next++));
              return log.Drain(kDeadline) && ReadFile(File(root)).find("lines lost") != std::string::npos;
            },
            kDeadline, std::chrono::milliseconds(50)));
      }
      took = Seconds(Clock::now() - back);
      EXPECT_NE(ReadFile(File(root)).find("lines lost"), std::string::npos) << "no note";
      EXPECT_LT(took, kRecoverWithin);
      lost = log.LostLines();
    }
    testing::internal::GetCapturedStderr();
    std::uint64_t noted = 0;
    int written = 0;
    for (const Line& line : ReadLines(File(root), name)) {
      const long long count = NoteCount(line, "was not writable");
      if (count >= 0) {
        noted += static_cast<std::uint64_t>(count);
      } else {
        ++written;
      }
    }
    EXPECT_EQ(noted, lost);
    EXPECT_EQ(noted + static_cast<std::uint64_t>(written), static_cast<std::uint64_t>(next));
    std::printf("[ figure ] space back to the note (%s): %.2f s\n", atStop ? "stop" : "next lines", took);
  }
}
#else
// A read-only bind mount and a small file system need a Linux mount
// namespace; on Windows a rename that fails (a file another program holds)
// is covered by log_file_test's rotation test.
TEST_F(LogRecoverTest, ARotationThatCannotRenameGoesOnInTheOpenFile) {
  GTEST_SKIP() << "needs a read-only bind mount in a Linux mount namespace";
}
TEST_F(LogRecoverTest, AFullDiskIsWrittenAgainWithinSecondsOfSpaceComingBack) {
  GTEST_SKIP() << "needs a small file system in a Linux mount namespace";
}
#endif

}  // namespace
