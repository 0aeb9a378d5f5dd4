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
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) {
    sessions.clear();
    return;
  }
  if (queue_.empty()) {
    queue_.swap(sessions);
  } else {
    for (auto& session : sessions) queue_.push_back(std::move(session));
    sessions.clear();
  }
  if (waiting_) wake_.notify_one();  // a busy sender finds them at its next turn
}

void SendThread::Run() {
  std::vector<std::shared_ptr<CNet_Session>> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stop_ && queue_.empty()) {
      waiting_ = true;
      wake_.wait(lock);
      waiting_ = false;
    }
    if (stop_) break;
    batch.swap(queue_);
    lock.unlock();
    for (auto& session : batch) {
      if (!session->WriteNow()) leftover_(std::move(session));
    }
    batch.clear();
    lock.lock();
  }
}

void SendThread::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  wake_.notify_one();
}

void SendThread::Join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

}  // namespace NetServer
