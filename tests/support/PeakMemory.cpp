/*
 * A sampling thread raises an atomic peak until the stop flag is set, and Stop waits for it to
 * end.
 */
#include "support/PeakMemory.h"

#include <chrono>
#include <cstdio>

#include "support/ProcessInfo.h"

namespace testing_support {

PeakMemory::PeakMemory(std::function<std::string()> progress)
    : before_(ResidentBytes()), peak_(before_), progress_(std::move(progress)) {
  thread_ = std::thread([this] {
    using Clock = std::chrono::steady_clock;
    auto nextLine = Clock::now() + std::chrono::seconds(1);
    while (!stop_.load()) {
      const std::uint64_t now = ResidentBytes();
      // Only this thread writes the peak after construction, so a separate compare and store lose
      // no update.
      if (now > peak_.load()) peak_ = now;
      if (progress_ && Clock::now() >= nextLine) {
        std::printf("[progress] RSS %.1f MiB, %s\n", now / 1048576.0, progress_().c_str());
        std::fflush(stdout);
        nextLine += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

PeakMemory::~PeakMemory() { Stop(); }

void PeakMemory::Stop() {
  stop_ = true;
  // The destructor calls Stop again after an explicit one; joinable() makes that harmless.
  if (thread_.joinable()) thread_.join();
}

}  // namespace testing_support
