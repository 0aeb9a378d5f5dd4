// CPU time of the test process, for the tests that check the server does
// not spin (ProcessCpu_posix.cpp and ProcessCpu_win32.cpp; the build picks
// one).
#pragma once

namespace testing_support {

// CPU time (user and system) used so far by the whole process, in seconds.
// Thread safe.
double ProcessCpuSeconds();

}  // namespace testing_support
