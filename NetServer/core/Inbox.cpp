#include "NetServer/core/Inbox.h"

#include <thread>

namespace NetServer {

Inbox::Inbox(asio::io_context& io) : io_(io) {}

void Inbox::Add(SessionId id, const std::string& ip, const char* body, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.Add(id, ip, body, length);
  ledger_.Charge(id, InboundLedger::Cost(length));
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

std::size_t Inbox::ReadRoom(CNet_Session& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Deciding and parking under the lock that Delivered releases under: a
  // session is never parked after the drain that should have resumed it.
  // Only a parked session is referenced, so the common case takes no count.
  const std::size_t room = ledger_.Room(session.Id());
  if (room == 0) ledger_.Park(session.shared_from_this());
  return room;
}

void Inbox::Delivered(const Batch& batch, std::size_t from, std::size_t to) {
  std::vector<std::shared_ptr<CNet_Session>> resumable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Consecutive messages of one session are released together.
    std::size_t i = from;
    while (i < to) {
      const SessionId id = batch.From(i);
      std::size_t bytes = 0;
      for (; i < to && batch.From(i) == id; ++i)
        bytes += InboundLedger::Cost(static_cast<std::uint32_t>(batch.Length(i)));
      ledger_.Release(id, bytes);
    }
    ledger_.TakeResumable(resumable);
  }
  for (const auto& session : resumable) session->ResumeReading();
}

void Inbox::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cond_.notify_all();
}

void Inbox::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.Clear();
  ledger_.Clear();
}

}  // namespace NetServer
