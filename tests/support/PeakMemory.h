// The peak of the process's resident memory while a test runs, sampled
// every 10 ms on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// The thread that made it calls its operations.
class PeakMemory {
 public:
  // Starts sampling. With `progress`, prints a line every second with the
  // resident size and what `progress()` returns (on the sampling thread),
  // so that a process that dies of memory still leaves its course behind.
  explicit PeakMemory(std::function<std::string()> progress = nullptr);
  // Stops sampling.
  ~PeakMemory();
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;

  // Stops sampling; the figures stay.
  void Stop();

  // The resident bytes when sampling began.
  std::uint64_t Before() const { return before_; }
  // How far the peak rose above Before().
  std::uint64_t Growth() const { return peak_.load() > before_ ? peak_.load() - before_ : 0; }

 private:
  const std::uint64_t before_;
  std::atomic<std::uint64_t> peak_;
  std::function<std::string()> progress_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
