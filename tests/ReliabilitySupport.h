// The names the fault and load tests use, from the test support library
// (tests/support), with the figures they share.
#pragma once

#include <chrono>

#include "support/Build.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Fleet.h"
#include "support/Frames.h"
#include "support/LogFile.h"
#include "support/Paths.h"
#include "support/PeakMemory.h"
#include "support/Ports.h"
#include "support/ProcessInfo.h"
#include "support/Sockets.h"
#include "support/Wait.h"

namespace reliability {

using namespace std::chrono_literals;
using testing_support::ClientIp;
using testing_support::Clock;
using testing_support::ConnectFrom;
using testing_support::ConnectWhenListening;
using testing_support::ExeDir;
using testing_support::Fleet;
using testing_support::Frame;
using testing_support::FreePort;
using testing_support::HelperPath;
using testing_support::kAddressSanitizer;
using testing_support::kSanitized;
using testing_support::LogFilePath;
using testing_support::LogLines;
using testing_support::Millis;
using testing_support::PeakMemory;
using testing_support::PluginPath;
using testing_support::ReadFile;
using testing_support::ReadFramesUntilClosed;
using testing_support::ResidentBytes;
using testing_support::Seconds;
using testing_support::UnderEmulator;
using testing_support::Unframer;
using testing_support::UniqueToken;
using testing_support::WaitUntil;
using testing_support::WaitWhileProgressing;
using Child = testing_support::ChildProcess;

// Bytes in one MiB, 1024 * 1024, held as a double so that dividing an integer byte count by it
// keeps the fraction: 1572864 / kMiB gives 1.5, where an integer constant would cut it to 1. As a
// power of two it is exact in a double, so the division adds no rounding of its own. Being
// constexpr at namespace scope gives it internal linkage, so several source files can include this
// header without a duplicate definition.
constexpr double kMiB = 1048576.0;

}  // namespace reliability
