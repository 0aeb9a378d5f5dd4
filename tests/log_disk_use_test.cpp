// How much disk the log takes: the size and count of its rotated files, and
// the floor of free space it leaves on its file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "NetServer/log/DiskFloor.h"
#include "NetServer/log/Log.h"
#include "NetServer/platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Wait.h"

#if !defined(_WIN32)
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace fs = std::filesystem;
using NetServer::DiskFloor;

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(DiskFloorBytes, PercentOrBytesCappedAndZeroForOff) {
  struct Case {
    DiskFloor::Rule rule;
    std::uint64_t total;
    std::uint64_t floor;
  };
  const Case cases[] = {
      {DiskFloor::Rule(), 10 * kGiB, 1610612736},  // the default: 15 %...
      {DiskFloor::Rule(), 100 * kGiB, 4 * kGiB},   // ...at most 4 GiB
      {DiskFloor::Rule(), 1000, 150},
      {DiskFloor::Rule::Percent(15), 100 * kGiB, 15 * kGiB},  // set by the operator: no cap
      {DiskFloor::Rule::Percent(10), 1 << 20, 104857},
      {DiskFloor::Rule::Percent(99), 12345, 12221},
      {DiskFloor::Rule::Percent(50), UINT64_MAX, UINT64_MAX / 2},  // no overflow
      {DiskFloor::Rule::Bytes(500000000), 100 * kGiB, 500000000},
      {DiskFloor::Rule::Bytes(500000000), 1000, 500000000},  // more than there is: always below
      {DiskFloor::Rule::Off(), 100 * kGiB, 0},
      {DiskFloor::Rule::Percent(0), 100 * kGiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule.amount) + (c.rule.unit == DiskFloor::Rule::Unit::kPercent ? "%" : " bytes") +
                 " of " + std::to_string(c.total));
    EXPECT_EQ(DiskFloor::FloorBytes(c.rule, c.total), c.floor);
  }
}

// The folder the tests stand for the executable's folder with.
std::string ScratchFolder() {
  std::string exeDir;
  EXPECT_TRUE(NetServer::platform::GetModuleDir(exeDir));
  return exeDir + "/ldu_tmp/" + std::to_string(NetServer::platform::Ticks100ns());
}

class LogDiskUseTest : public testing::Test {
 protected:
  void SetUp() override { base = ScratchFolder(); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
    fs::remove(fs::path(base).parent_path(), ignored);
  }
  std::string File(const std::string& root) const {
    std::tm today{};
    NetServer::platform::LocalTime(NetServer::platform::Time64(), today);
    return Log::FilePath(root, today, "netcommlog");
  }
  std::string base;
};

// The platform's measure of the file system the log is on.
TEST_F(LogDiskUseTest, TheFileSystemOfTheLogFolderCanBeMeasured) {
  fs::create_directories(base);
  std::uint64_t available = 0, total = 0;
  ASSERT_TRUE(NetServer::platform::DiskSpace(base, available, total));
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  EXPECT_FALSE(NetServer::platform::DiskSpace(base + "/missing", available, total));
}

std::string Numbered(const std::string& current, int i) {
  return current.substr(0, current.size() - 4) + "." + std::to_string(i) + ".log";
}

// Lines "line NNNNN xxx..." of `size` bytes of text each.
std::string NumberedLine(int n, std::size_t size) {
  char head[16];
  std::snprintf(head, sizeof head, "line %05d ", n);
  return head + std::string(size - std::strlen(head), 'x');
}

// The numbers of the lines in `file`, checking that each is whole.
std::vector<int> LineNumbers(const std::string& file, std::size_t size) {
  static const std::regex layout(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[netcommlog\] \[debug\] (.*))");
  std::vector<int> numbers;
  const std::string text = testing_support::ReadFile(file);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn last line in " << file;
  for (const std::string& line : testing_support::SplitLines(text)) {
    std::smatch match;
    if (!std::regex_match(line, match, layout)) {
      ADD_FAILURE() << "not a whole line: " << line;
      continue;
    }
    const int n = std::atoi(match[1].str().substr(5, 5).c_str());
    EXPECT_EQ(match[1].str(), NumberedLine(n, size)) << "a torn line";
    numbers.push_back(n);
  }
  return numbers;
}

// However many lines are written, the folder holds the current file and at
// most maxFiles numbered ones, none above maxSize, and those hold the
// newest lines without a gap.
TEST_F(LogDiskUseTest, SizeAndCountBoundTheFolder) {
  struct Case {
    std::size_t maxSize;
    std::size_t maxFiles;
    int lines;
    std::size_t wantFiles;  // numbered files at the end
  };
  constexpr std::size_t kText = 200;  // about 250 bytes a line
  const Case cases[] = {
      {4096, 1, 200, 1}, {4096, 3, 200, 3},
      {8192, 5, 200, 5}, {16384, 1000, 200, 3},  // fewer lines than the count allows
      {65536, 2, 10, 0},                         // no rotation
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxSize) + " bytes, " + std::to_string(c.maxFiles) + " files");
    const std::string root = base + "/" + std::to_string(run++);
    {
      Log log("netcommlog", root, c.maxSize, c.maxFiles, DiskFloor::Rule::Off());
      log.SetLevel(logger::LOG_DEBUG);
      for (int i = 0; i < c.lines; ++i) log.Output(logger::LOG_DEBUG, NumberedLine(i, kText));
    }
    const std::string current = File(root);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(current).parent_path())) {
      ++entries;
      EXPECT_LE(fs::file_size(entry.path()), c.maxSize) << entry.path();
    }
    EXPECT_EQ(entries, c.wantFiles + 1);
    std::vector<int> kept;
    for (std::size_t i = c.wantFiles; i > 0; --i) {
      const std::vector<int> numbers = LineNumbers(Numbered(current, static_cast<int>(i)), kText);
      EXPECT_FALSE(numbers.empty());
      kept.insert(kept.end(), numbers.begin(), numbers.end());
    }
    const std::vector<int> numbers = LineNumbers(current, kText);
    kept.insert(kept.end(), numbers.begin(), numbers.end());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), c.lines - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "a gap";
  }
}

#if defined(_WIN32)
TEST_F(LogDiskUseTest, BelowTheFloorTheLogStopsWholeAndResumesWithTheCount) {
  GTEST_SKIP() << "needs a small file system in a Linux mount namespace";
}
TEST_F(LogDiskUseTest, ItsOwnOldestFilesGoToStayAboveTheFloor) {
  GTEST_SKIP() << "needs a small file system in a Linux mount namespace";
}
#else
constexpr char kInNamespace[] = "NETSERVER_TEST_IN_MOUNT_NAMESPACE";

const std::vector<std::string> kUnshare = {"/usr/bin/unshare", "--mount", "--propagation", "private"};

// Whether this system gives a private mount namespace (root, unshare).
bool MountNamespaceAvailable() {
  std::vector<std::string> probe = kUnshare;
  probe.push_back("/bin/true");
  return access(kUnshare[0].c_str(), X_OK) == 0 && testing_support::RunHost(probe).exitCode == 0;
}

// Runs the current test again in a child process in a private mount
// namespace, where it may mount file systems.
void RunInMountNamespace() {
  std::string self;
  ASSERT_TRUE(NetServer::platform::ExecutablePath(self));
  std::vector<std::string> child = kUnshare;
  child.push_back(self);
  child.push_back(std::string("--gtest_filter=") + testing::UnitTest::GetInstance()->current_test_suite()->name() +
                  "." + testing::UnitTest::GetInstance()->current_test_info()->name());
  testing_support::SetEnv(kInNamespace, "1");
  const testing_support::RunResult run = testing_support::RunHost(child);
  testing_support::SetEnv(kInNamespace, nullptr);
  ASSERT_TRUE(run.ended) << "the child hung";
  EXPECT_EQ(run.exitCode, 0) << "the child's test failed; its output is above";
}

#define NETSERVER_IN_MOUNT_NAMESPACE()                                                                            \
  if (std::getenv(kInNamespace) == nullptr) {                                                                     \
    if (!MountNamespaceAvailable()) GTEST_SKIP() << "needs a private mount namespace (unshare --mount, as root)"; \
    RunInMountNamespace();                                                                                        \
    return;                                                                                                       \
  }

// A tmpfs of `bytes` at `at`, unmounted when the object goes.
struct SmallDisk {
  SmallDisk(const std::string& at, std::size_t bytes) : at(at) {
    fs::create_directories(at);
    mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes) + ",mode=0700").c_str()) == 0;
    EXPECT_TRUE(mounted) << std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted) umount2(at.c_str(), MNT_DETACH);
  }
  std::uint64_t Available() const {
    std::uint64_t available = 0, total = 0;
    EXPECT_TRUE(NetServer::platform::DiskSpace(at, available, total));
    return available;
  }
  std::uint64_t Floor() const {
    std::uint64_t available = 0, total = 0;
    EXPECT_TRUE(NetServer::platform::DiskSpace(at, available, total));
    return DiskFloor::FloorBytes(DiskFloor::Rule(), total);
  }
  std::string at;
  bool mounted = false;
};

void WriteFiller(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(static_cast<std::size_t>(bytes), 'f');
  out.close();
  ASSERT_TRUE(out) << "the filler did not fit";
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Another file fills the disk past the default floor (15 %): the log stops
// at its next check with whole lines only and counts what it drops; once
// the filler goes, the count is written before the next line, within the
// second the stopped log waits between checks.
TEST_F(LogDiskUseTest, BelowTheFloorTheLogStopsWholeAndResumesWithTheCount) {
  NETSERVER_IN_MOUNT_NAMESPACE();
  SmallDisk disk(base + "/disk", 2 << 20);
  ASSERT_TRUE(disk.mounted);
  const std::string root = disk.at + "/log";
  constexpr std::size_t kText = 100;
  constexpr std::size_t kMaxSize = 16 * 1024;  // a check before every rotation
  int next = 0;
  testing::internal::CaptureStderr();
  {
    Log log("netcommlog", root, kMaxSize, 2, DiskFloor::Rule());
    log.SetLevel(logger::LOG_DEBUG);
    const auto write = [&](int count) {
      for (int i = 0; i < count; ++i) log.Output(logger::LOG_DEBUG, NumberedLine(next++, kText));
      ASSERT_TRUE(log.Drain(std::chrono::seconds(20)));
    };
    write(100);
    // Past 85 % full, with the log's own numbered files not enough to lift it.
    const std::uint64_t floor = disk.Floor();
    ASSERT_GT(disk.Available(), floor);
    WriteFiller(disk.at + "/filler", disk.Available() - floor / 2);
    write(1000);  // the next rotation's check stops it
    const std::string current = File(root);
    const std::size_t stoppedAt = testing_support::FileSize(current);
    write(100);
    EXPECT_EQ(testing_support::FileSize(current), stoppedAt) << "written below the floor";

    fs::remove(disk.at + "/filler");
    const auto freed = testing_support::Clock::now();
    const bool noted = testing_support::WaitUntil(
        [&] {
          write(1);
          return testing_support::ReadFile(current).find("lines lost") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    ASSERT_TRUE(noted);
    EXPECT_LT(testing_support::Clock::now() - freed, std::chrono::seconds(2));
    write(10);
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(errors, "NetServer: the log stops writing into"), 1u) << errors;
  EXPECT_NE(errors.find("(NETSERVER_LOG_KEEP_FREE)"), std::string::npos) << errors;
  EXPECT_EQ(Count(errors, "NetServer: the log writes into"), 1u) << errors;
  EXPECT_EQ(errors.find("cannot write the log file"), std::string::npos) << "the disk itself never filled: " << errors;

  // Whole lines in order, one note, and nothing lost after it. The files
  // written before the stop may have gone to stay above the floor; the
  // note puts the last line written before it in the phase that filled
  // the disk.
  static const std::regex note(R"(\[[^\]]+\] \[netcommlog\] \[warning\] Log file was not writable: (\d+) lines lost)");
  const std::string current = File(root);
  std::vector<std::string> files;
  for (int i = 2; i > 0; --i) {
    if (fs::exists(Numbered(current, i))) files.push_back(Numbered(current, i));
  }
  files.push_back(current);
  int last = -1;
  int notes = 0;
  std::uint64_t noted = 0;
  int firstAfterNote = -1;
  for (const std::string& file : files) {
    for (const std::string& line : testing_support::SplitLines(testing_support::ReadFile(file))) {
      std::smatch match;
      if (std::regex_match(line, match, note)) {
        noted = std::stoull(match[1]);
        ++notes;
        continue;
      }
      static const std::regex layout(R"(\[[^\]]+\] \[netcommlog\] \[debug\] (line (\d{5}) x+))");
      ASSERT_TRUE(std::regex_match(line, match, layout)) << "not a whole line: " << line;
      const int n = std::stoi(match[2]);
      ASSERT_EQ(match[1].str(), NumberedLine(n, kText)) << "a torn line";
      ASSERT_GT(n, last) << "out of order";
      if (notes == 1 && firstAfterNote < 0) firstAfterNote = n;
      if (notes == 1 && firstAfterNote != n) {
        ASSERT_EQ(n, last + 1) << "a line lost after the note";
      }
      last = n;
    }
  }
  ASSERT_EQ(notes, 1);
  const std::int64_t lastBeforeStop = firstAfterNote - 1 - static_cast<std::int64_t>(noted);
  EXPECT_GE(lastBeforeStop, 99) << "lines written before the disk filled were counted as lost";
  EXPECT_LT(lastBeforeStop, 1099) << "the lines written after the stop were not all counted";
  EXPECT_EQ(last, next - 1) << "the last lines are written";
}

// Below the floor with numbered files of its own, the log removes the
// oldest first, only as many as it needs, and writes on without a stop;
// files that are not its own stay.
TEST_F(LogDiskUseTest, ItsOwnOldestFilesGoToStayAboveTheFloor) {
  NETSERVER_IN_MOUNT_NAMESPACE();
  SmallDisk disk(base + "/disk", 2 << 20);
  ASSERT_TRUE(disk.mounted);
  const std::string root = disk.at + "/log";
  constexpr std::size_t kText = 1000;
  constexpr std::size_t kMaxSize = 64 * 1024;
  const std::string current = File(root);
  {
    Log log("netcommlog", root, kMaxSize, 3, DiskFloor::Rule::Off());
    log.SetLevel(logger::LOG_DEBUG);
    for (int i = 0; i < 230; ++i) log.Output(logger::LOG_DEBUG, NumberedLine(i, kText));
  }
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(fs::is_regular_file(Numbered(current, i))) << i;
  const std::string stranger = fs::path(current).parent_path().string() + "/other.4.log";
  std::ofstream(stranger) << "not the log's\n";
  // Half a file below the floor: the oldest file lifts it above.
  const std::uint64_t oldest = fs::file_size(Numbered(current, 3));
  ASSERT_GT(oldest, kMaxSize / 2);
  WriteFiller(disk.at + "/filler", disk.Available() - disk.Floor() + kMaxSize / 2);
  ASSERT_LT(disk.Available(), disk.Floor());

  testing::internal::CaptureStderr();
  {
    Log log("netcommlog", root, kMaxSize, 3, DiskFloor::Rule());  // measures as it opens
    log.SetLevel(logger::LOG_DEBUG);
    log.Output(logger::LOG_DEBUG, NumberedLine(1000, kText));
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("stops writing"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(Numbered(current, 3))) << "the oldest went";
  EXPECT_TRUE(fs::is_regular_file(Numbered(current, 2)));
  EXPECT_TRUE(fs::is_regular_file(Numbered(current, 1)));
  EXPECT_TRUE(fs::is_regular_file(stranger));
  EXPECT_TRUE(fs::is_regular_file(disk.at + "/filler"));
  EXPECT_GE(disk.Available(), disk.Floor());
  EXPECT_EQ(LineNumbers(current, kText).back(), 1000);
}
#endif

}  // namespace
