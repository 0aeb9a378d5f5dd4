#include "NetServer/core/Inbox.h"

#include <thread>

namespace NetServer {

Inbox::Inbox(asio::io_context& io) : io_(io) {}

void Inbox::Add(const std::string& ip, const char* body, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.Add(ip, body, length);
  // A busy consumer finds the message at its next Take; a watching or
  // sleeping one is told once this turn of the I/O thread is over.
  if ((takerWatching_ || takerWaiting_) && !wakePosted_) {
    wakePosted_ = true;
    asio::post(io_, [this] { Wake(); });
  }
}

void Inbox::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakePosted_ = false;
  ready_.store(!queued_.Empty(), std::memory_order_release);
  if (takerWaiting_) cond_.notify_one();
}

bool Inbox::Take(Batch& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queued_.Empty() && !closed_) Watch(lock);
  // closed_ is read under the mutex that Close notifies under, so the
  // wake-up cannot be missed.
  while (!closed_ && queued_.Empty()) {
    takerWaiting_ = true;
    cond_.wait(lock);
    takerWaiting_ = false;
  }
  if (closed_) return false;
  batch.Swap(queued_);  // the I/O thread goes on with the emptied one
  return true;
}

// Without the lock meanwhile: the I/O thread's Add is not slowed by the
// watching. Whatever comes after the watching ends is announced by a Wake
// as before, since Add posts one for a watching taker too.
void Inbox::Watch(std::unique_lock<std::mutex>& lock) {
  takerWatching_ = true;
  ready_.store(false, std::memory_order_relaxed);
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!ready_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  lock.lock();
  takerWatching_ = false;
}

void Inbox::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.Clear();
}

void Inbox::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cond_.notify_all();
}

}  // namespace NetServer
