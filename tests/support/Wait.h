// Waiting for a condition with a deadline, and durations as numbers for
// the figures the tests print.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

using Clock = std::chrono::steady_clock;

// Waits until `done()` holds or `limit` has passed, polling every `step`;
// returns `done()`. Any thread.
template <typename Pred>
bool WaitUntil(Pred done, Clock::duration limit, Clock::duration step = std::chrono::milliseconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace testing_support
