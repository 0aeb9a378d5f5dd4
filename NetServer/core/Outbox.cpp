#include "NetServer/core/Outbox.h"

#include <utility>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

namespace {

// Send threads beside the dispatch thread: only where there are cores to
// run them side by side; otherwise the dispatch thread sends itself.
std::size_t SenderCount() { return std::thread::hardware_concurrency() >= 4 ? 2 : 0; }

}  // namespace

Outbox::Outbox(asio::io_context& io)
    : io_(io), pool_(SenderCount(), [this](std::shared_ptr<CNet_Session> s) { QueueForIo(std::move(s)); }) {}

void Outbox::Hand(std::shared_ptr<CNet_Session> session) {
  if (std::this_thread::get_id() != dispatchThread_.load(std::memory_order_relaxed)) {
    QueueForIo(std::move(session));
    return;
  }
  gathered_.push_back(std::move(session));
}

// The thread is told first: the flag and the gathered sessions are the
// dispatch thread's own.
void Outbox::Wrote() {
  if (std::this_thread::get_id() != dispatchThread_.load(std::memory_order_relaxed)) return;
  if (lastAtHand_ && !gathered_.empty()) SendGatheredHere();
}

void Outbox::QueueForIo(std::shared_ptr<CNet_Session> session) {
  // Posting happens under mutex_, and Close sets closed_ under it: nothing
  // is posted once Close has returned.
  MutexLock lock(mutex_);
  if (closed_.load()) return;
  ioQueue_.push_back(std::move(session));
  if (flushPosted_) return;  // the posted flush will take this one too
  flushPosted_ = true;
  asio::post(io_, [this] { FlushIo(); });
}

void Outbox::FlushIo() {
  std::vector<std::shared_ptr<CNet_Session>> batch;
  {
    MutexLock lock(mutex_);
    batch.swap(ioQueue_);
    flushPosted_ = false;
  }
  for (const auto& session : batch) session->StartWrite();
}

void Outbox::StartSenders() { pool_.Start(); }

void Outbox::StopSenders() { pool_.Stop(); }

void Outbox::Close() {
  MutexLock lock(mutex_);
  closed_.store(true);
}

void Outbox::Clear() {
  MutexLock lock(mutex_);
  ioQueue_.clear();
}

void Outbox::BeginDispatch() { dispatchThread_.store(std::this_thread::get_id()); }

void Outbox::EndDispatch() {
  gathered_.clear();
  dispatchThread_.store(std::thread::id());
}

// The sessions held here and in the pool are released before the core's
// teardown destroys the I/O context (the dispatch thread and the pool's
// threads have ended by then), so no socket outlives it.
void Outbox::Flush() {
  if (gathered_.empty()) return;
  if (!closed_.load() && pool_.Size() > 0) {
    pool_.Post(gathered_);
  } else {
    SendGatheredHere();
  }
}

// What the socket does not take at once goes on on the I/O thread.
void Outbox::SendGatheredHere() {
  if (!closed_.load()) {
    for (auto& session : gathered_) {
      if (!session->WriteNow()) QueueForIo(std::move(session));
    }
  }
  gathered_.clear();
}

}  // namespace NetServer
