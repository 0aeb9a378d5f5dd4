#include "NetServer/core/Inbox.h"

#include <thread>

namespace NetServer {

Inbox::Inbox(asio::io_context& io) : io_(io) {}

void Inbox::Add(const std::string& ip, const char* body, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.Add(ip, body, length);
  if (!ready_.load(std::memory_order_relaxed)) ready_.store(true, std::memory_order_release);  // once per batch
  // A busy consumer finds the message at its next Take.
  if (takerWaiting_ && !wakePosted_) {
    wakePosted_ = true;
    asio::post(io_, [this] { Wake(); });
  }
}

void Inbox::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakePosted_ = false;
  cond_.notify_one();
}

// Without the lock: the I/O thread's Add is not slowed by the watching.
// Nothing is missed by stopping early, Take still sleeps under the lock.
void Inbox::Spin() {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!ready_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

bool Inbox::Take(Batch& batch) {
  if (!ready_.load(std::memory_order_acquire)) Spin();
  std::unique_lock<std::mutex> lock(mutex_);
  // closed_ is read under the mutex that Close notifies under, so the
  // wake-up cannot be missed.
  while (!closed_ && queued_.Empty()) {
    takerWaiting_ = true;
    cond_.wait(lock);
    takerWaiting_ = false;
  }
  if (closed_) return false;
  batch.Swap(queued_);  // the I/O thread goes on with the emptied one
  ready_.store(false, std::memory_order_relaxed);
  return true;
}

void Inbox::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cond_.notify_all();
}

void Inbox::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.Clear();
  ready_.store(false, std::memory_order_relaxed);
}

}  // namespace NetServer
