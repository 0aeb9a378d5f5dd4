#include "NetServer/core/Inbox.h"

namespace NetServer {

Inbox::Inbox(asio::io_context& io) : io_(io) {}

void Inbox::Add(const std::string& ip, const char* body, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.Add(ip, body, length);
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

bool Inbox::Take(Batch& batch) {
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
}

}  // namespace NetServer
