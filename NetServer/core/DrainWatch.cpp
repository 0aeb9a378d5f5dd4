/*
 * Lets one thread wait for a condition that another polls. Watch starts a chain of timer checks on
 * the I/O context; the check that finds the condition true sets done_ and wakes Wait. Cancel
 * shares the mutex with Post, so a step is either posted before it or refused.
 */
#include "NetServer/core/DrainWatch.h"

#include <utility>

namespace NetServer {

constexpr std::chrono::milliseconds DrainWatch::kCheckEvery;

bool DrainWatch::Begin() {
  MutexLock lock(mutex_);
  if (begun_.load() || cancelled_) return false;
  begun_.store(true);
  return true;
}

bool DrainWatch::Post(std::function<void()> step) {
  MutexLock lock(mutex_);
  if (cancelled_) return false;
  asio::post(io_, std::move(step));
  return true;
}

void DrainWatch::Watch(std::function<bool()> done) {
  isDone_ = std::move(done);
  timer_ = std::make_unique<asio::steady_timer>(io_);
  Check();
}

// The check runs on the I/O thread, between its other handlers, so what
// `isDone_` reads is never halfway through one of them.
void DrainWatch::Check() {
  const bool done = isDone_();
  {
    MutexLock lock(mutex_);
    if (cancelled_) return;
    if (done) {
      done_ = true;
      changed_.notify_all();
      return;
    }
  }
  // Armed only after a check has finished, so one wait is pending at a time; an aborted wait ends
  // the chain.
  timer_->expires_after(kCheckEvery);
  timer_->async_wait([this](const asio::error_code& ec) {
    if (!ec) Check();
  });
}

bool DrainWatch::Wait(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  // The loop rechecks the flags after a spurious wake-up.
  while (!done_ && !cancelled_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    lock.WaitFor(changed_, deadline - now);
  }
  return done_;
}

void DrainWatch::Cancel() {
  MutexLock lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

}  // namespace NetServer
