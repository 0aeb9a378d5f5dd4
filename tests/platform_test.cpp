#include "NetServer/platform/Platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace NetServer::platform;

TEST(Platform, ExecutableDirIsTheDirectoryOfThisTestProgram) {
  std::string path;
  ASSERT_TRUE(ExecutablePath(path));
  std::string dir = "unchanged";
  ASSERT_TRUE(GetModuleDir(dir));
  ASSERT_LT(dir.size(), path.size());
  EXPECT_EQ(path.compare(0, dir.size(), dir), 0) << path << " vs " << dir;
  const char sep = path[dir.size()];
  EXPECT_TRUE(sep == '/' || sep == '\\');
  const std::string file = path.substr(dir.size() + 1);
  EXPECT_EQ(file.rfind("platform_test", 0), 0u) << file;
  EXPECT_EQ(file.find_first_of("/\\"), std::string::npos);
}

TEST(Platform, SecondsClockIs64BitsAndConvertsDatesPast2038) {
  static_assert(sizeof(Time64()) == 8, "the seconds clock must be 64 bits wide");
  const std::int64_t now = Time64();
  EXPECT_GT(now, 1700000000);  // later than November 2023
  const auto system =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(system - now), 2);

  std::tm tm{};
  ASSERT_TRUE(LocalTime(std::int64_t{4102444800}, tm));               // 2100-01-01 00:00:00 UTC
  EXPECT_TRUE(tm.tm_year == 199 || tm.tm_year == 200) << tm.tm_year;  // any time zone
}

TEST(Platform, TickClockCountsHundredsOfNanosecondsOfTheSameEpoch) {
  const std::uint64_t ticks = Ticks100ns();
  const std::int64_t seconds = Time64();
  EXPECT_LE(std::llabs(static_cast<long long>(ticks / 10000000u) - seconds), 2);
  const std::uint64_t later = (std::this_thread::sleep_for(std::chrono::milliseconds(20)), Ticks100ns());
  EXPECT_GE(later - ticks, 150000u);  // at least 15 ms passed
}

TEST(Platform, MakeDirsCreatesTheWholeChain) {
  std::string base;
  ASSERT_TRUE(GetModuleDir(base));
  const std::string root = base + "/platform_test_dirs";
  const std::string leaf = root + "/a/b/c";
  EXPECT_TRUE(MakeDirs(leaf));
  EXPECT_TRUE(MakeDirs(leaf));   // already there: still true
  EXPECT_EQ(MakeDir(leaf), -1);  // one level that exists: -1, like _mkdir
  const std::string fresh = leaf + "/d" + std::to_string(Ticks100ns());
  EXPECT_EQ(MakeDir(fresh), 0);
  FILE* f = std::fopen((fresh + "/probe.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::remove((fresh + "/probe.txt").c_str());
}
