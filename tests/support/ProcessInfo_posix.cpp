/*
 * CPU time comes from getrusage and the other figures from Linux's /proc/self, where each thread
 * and each open descriptor is one directory entry.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "support/ProcessInfo.h"

namespace testing_support {

namespace {

// Entries of a /proc/self directory, without "." and "..".
long EntriesOf(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

double ProcessCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  // A timeval holds whole seconds and microseconds: 2 and 500000 make 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // statm counts in pages, so 1000 resident pages of 4096 bytes are 4096000 bytes.
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A directory that cannot be opened passes its -1 on as the result.
long ThreadCount() { return EntriesOf("/proc/self/task"); }

// Less the one the count itself holds open.
long HandleCount() { return EntriesOf("/proc/self/fd") - 1; }

bool UnderEmulator() { return false; }

}  // namespace testing_support
