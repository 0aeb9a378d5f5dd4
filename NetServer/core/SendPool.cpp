#include "NetServer/core/SendPool.h"

#include <utility>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

SendPool::SendPool(std::size_t threads, Leftover leftoverHandler) : leftover(std::move(leftoverHandler)) {
  for (std::size_t i = 0; i < threads; ++i) senders.push_back(std::make_unique<Sender>());
}

SendPool::~SendPool() { Stop(); }

void SendPool::Start() {
  try {
    for (const auto& sender : senders) {
      Sender* s = sender.get();
      s->thread = std::thread([this, s] { Run(*s); });
    }
  } catch (...) {
    Stop();
    throw;
  }
}

void SendPool::Post(std::vector<std::shared_ptr<CNet_Session>>& sessions) {
  // One sender per session keeps nothing in order that needs it: the write
  // start travels with the session, so only its holder ever writes.
  std::vector<std::vector<std::shared_ptr<CNet_Session>>> share(senders.size());
  for (auto& session : sessions)
    share[static_cast<std::size_t>(session->id) % senders.size()].push_back(std::move(session));
  sessions.clear();
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (share[i].empty()) continue;
    Sender& s = *senders[i];
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stop) continue;  // dropped with `share`
    if (s.queue.empty()) {
      s.queue.swap(share[i]);
    } else {
      for (auto& session : share[i]) s.queue.push_back(std::move(session));
    }
    if (s.waiting) s.wake.notify_one();  // a busy sender finds them at its next turn
  }
}

void SendPool::Run(Sender& s) {
  std::vector<std::shared_ptr<CNet_Session>> batch;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    while (!s.stop && s.queue.empty()) {
      s.waiting = true;
      s.wake.wait(lock);
      s.waiting = false;
    }
    if (s.stop) break;
    batch.swap(s.queue);
    lock.unlock();
    for (auto& session : batch) {
      if (!session->WriteNow()) leftover(std::move(session));
    }
    batch.clear();
    lock.lock();
  }
}

void SendPool::Stop() {
  std::lock_guard<std::mutex> life(lifeMutex);
  for (const auto& sender : senders) {
    std::lock_guard<std::mutex> lock(sender->mutex);
    sender->stop = true;
    sender->wake.notify_one();
  }
  for (const auto& sender : senders) {
    if (sender->thread.joinable()) sender->thread.join();
    std::lock_guard<std::mutex> lock(sender->mutex);
    sender->queue.clear();
  }
}

}  // namespace NetServer
