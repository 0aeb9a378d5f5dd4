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

// Waits until `done()` holds for as long as `progress()` (a count that
// rises while the work the condition waits for is still moving, such as
// messages delivered) keeps changing: returns false once it has stood
// still for `stall`, or after `cap` in all. For waits whose length depends
// on the machine's speed (a message behind a backlog), so a slow machine
// waits longer and a stuck one still fails after `stall`. Any thread.
template <typename Pred, typename Progress>
bool WaitWhileProgressing(Pred done, Progress progress, Clock::duration stall, Clock::duration cap,
                          Clock::duration step = std::chrono::milliseconds(5)) {
  const auto start = Clock::now();
  auto last = progress();
  auto movedAt = start;
  while (!done()) {
    const auto now = Clock::now();
    const auto seen = progress();
    if (seen != last) {
      last = seen;
      movedAt = now;
    }
    if (now - movedAt >= stall || now - start >= cap) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace testing_support
