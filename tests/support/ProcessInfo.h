// What the running test process uses: CPU time, resident memory, threads
// and open handles, for the tests that check that nothing spins, grows or
// is left behind (ProcessInfo_posix.cpp, ProcessInfo_win32.cpp).
#pragma once

#include <cstdint>

namespace testing_support {

// CPU time (user and system) used so far by the whole process, in seconds;
// 0 where it cannot be read. Any thread.
double ProcessCpuSeconds();

// Resident set size of this process in bytes; 0 where it cannot be read.
// Any thread.
std::uint64_t ResidentBytes();

// Threads of this process; -1 where they cannot be counted. Any thread.
long ThreadCount();

// Open handles (descriptors on POSIX systems) of this process; -1 where
// they cannot be counted. Any thread.
long HandleCount();

// True when the test runs under the Windows emulator on Linux, whose heap
// keeps freed ranges for reuse instead of giving them back and whose
// threads are scheduled by the host system. Any thread.
bool UnderEmulator();

}  // namespace testing_support
