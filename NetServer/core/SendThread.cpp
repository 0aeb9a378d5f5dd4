#include "NetServer/core/SendThread.h"

#include <utility>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

SendThread::SendThread(Leftover leftover) : leftover_(std::move(leftover)) {}

SendThread::~SendThread() {
  RequestStop();
  Join();
}

void SendThread::Start() {
  thread_ = std::thread([this] { Run(); });
}

void SendThread::Post(std::vector<std::shared_ptr<CNet_Session>>& sessions) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (stop_) {
      sessions.clear();
      return;
    }
    if (queue_.empty()) {
      queue_.swap(sessions);
    } else {
      queue_.reserve(queue_.size() + sessions.size());  // the only step that can fail
      for (auto& session : sessions) queue_.push_back(std::move(session));
      sessions.clear();
    }
    // A busy sender finds them at its next turn. One asleep is woken once:
    // the flag is cleared here, so a second Post before it runs wakes none.
    wake = waiting_;
    waiting_ = false;
  }
  // Outside the lock, so that the woken sender does not wait for it.
  if (wake) wake_.notify_one();
}

void SendThread::Run() {
  std::vector<std::shared_ptr<CNet_Session>> batch;
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && queue_.empty()) {
      waiting_ = true;
      lock.Wait(wake_);
      waiting_ = false;
    }
    if (stop_) break;
    batch.swap(queue_);
    lock.Unlock();
    for (auto& session : batch) Send(session);
    batch.clear();
    lock.Lock();
  }
}

// An exception (out of memory) hands the write start to the leftover
// handler, whose I/O thread retries the send; the thread goes on.
void SendThread::Send(std::shared_ptr<CNet_Session>& session) {
  try {
    if (!session->WriteNow()) leftover_(std::move(session));
  } catch (...) {
    try {
      if (session) leftover_(std::move(session));
    } catch (...) {
      // Out of memory again: the session's sends wait until it closes.
    }
  }
}

void SendThread::RequestStop() {
  MutexLock lock(mutex_);
  stop_ = true;
  wake_.notify_one();
}

void SendThread::Join() {
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mutex_);
  queue_.clear();
}

}  // namespace NetServer
