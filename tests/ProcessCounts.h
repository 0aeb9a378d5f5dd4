// Threads and open handles (descriptors on Linux) of the calling process,
// for the host programs that check that nothing of the library is left.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: the snapshot header needs its types.
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace testing_support {

#if defined(_WIN32)
inline long ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  long count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

inline long HandleCount() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
}
#else
// Entries of a /proc/self directory, without "." and "..".
inline long EntriesOf(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

inline long ThreadCount() { return EntriesOf("/proc/self/task"); }

// Less the one the count itself holds open.
inline long HandleCount() { return EntriesOf("/proc/self/fd") - 1; }
#endif

}  // namespace testing_support
