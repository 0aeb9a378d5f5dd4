/*
 * Adds the kernel and user times GetProcessTimes reports; a failed call gives 0.0.
 */
#include <windows.h>

#include <cstdint>

#include "ProcessCpu.h"

namespace testing_support {

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  // Joins the two 32-bit halves into one count of 100 ns units: 15000000 make 1.5 s.
  auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

}  // namespace testing_support
