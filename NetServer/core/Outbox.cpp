#include "NetServer/core/Outbox.h"

#include <thread>
#include <utility>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

namespace {

// Send threads beside the dispatch thread: only where there are cores to
// run them side by side; otherwise the dispatch thread sends itself.
std::size_t SenderCount() { return std::thread::hardware_concurrency() >= 4 ? 2 : 0; }

// The outbox whose dispatch thread this is; null on every other thread.
thread_local const Outbox* tlsDispatchingOutbox = nullptr;

}  // namespace

Outbox::Outbox(asio::io_context& io)
    : io_(io), pool_(SenderCount(), [this](std::shared_ptr<CNet_Session> s) { QueueForIo(std::move(s)); }) {}

void Outbox::ScheduleWrite(std::shared_ptr<CNet_Session> session) {
  if (tlsDispatchingOutbox == this) {
    gathered_.push_back(std::move(session));
    return;
  }
  QueueForIo(std::move(session));
}

void Outbox::QueueForIo(std::shared_ptr<CNet_Session> session) {
  // Posting happens under mutex_, and Close sets closed_ under it: nothing
  // is posted once Close has returned.
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.load()) return;
  ioQueue_.push_back(std::move(session));
  if (flushPosted_) return;  // the posted flush will take this one too
  flushPosted_ = true;
  asio::post(io_, [this] { FlushIo(); });
}

void Outbox::FlushIo() {
  std::vector<std::shared_ptr<CNet_Session>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(ioQueue_);
    flushPosted_ = false;
  }
  for (const auto& session : batch) session->StartWrite();
}

void Outbox::StartSenders() { pool_.Start(); }

void Outbox::StopSenders() { pool_.Stop(); }

void Outbox::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_.store(true);
}

void Outbox::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ioQueue_.clear();
}

void Outbox::BeginDispatch() { tlsDispatchingOutbox = this; }

void Outbox::EndDispatch() {
  gathered_.clear();
  tlsDispatchingOutbox = nullptr;
}

void Outbox::SendGatheredIfLast() {
  if (tlsDispatchingOutbox == this && lastMessage_) SendGatheredHere();
}

// The sessions held here and in the pool are released before the core's
// teardown destroys the I/O context (the dispatch thread and the pool's
// threads have ended by then), so no socket outlives it.
void Outbox::HandOnGathered() {
  if (gathered_.empty()) return;  // all sent already (route 3), or nothing written
  if (!closed_.load() && pool_.Size() > 0) {
    pool_.Post(gathered_);
  } else {
    SendGatheredHere();
  }
}

void Outbox::SendGatheredHere() {
  if (closed_.load()) {
    gathered_.clear();
    return;
  }
  for (auto& session : gathered_) {
    // What the socket does not take at once goes on on the I/O thread.
    if (!session->WriteNow()) QueueForIo(std::move(session));
  }
  gathered_.clear();
}

}  // namespace NetServer
