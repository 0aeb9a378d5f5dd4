/*
 * Takes the process's CPU time from getrusage; a failed call gives 0.0.
 */
#include <sys/resource.h>

#include "ProcessCpu.h"

namespace testing_support {

double ProcessCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  // 2 s and 500000 us give 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace testing_support
