#include "NetServer/core/SendPool.h"

#include <utility>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

SendPool::SendPool(std::size_t threads, const Leftover& leftover) {
  for (std::size_t i = 0; i < threads; ++i) senders_.push_back(std::make_unique<SendThread>(leftover));
}

SendPool::~SendPool() { Stop(); }

void SendPool::Start() {
  try {
    for (const auto& sender : senders_) sender->Start();
  } catch (...) {
    Stop();
    throw;
  }
}

void SendPool::Post(std::vector<std::shared_ptr<CNet_Session>>& sessions) {
  // One sender per session keeps nothing in order that needs it: the write
  // start travels with the session, so only its holder ever writes.
  // Shared out by copy: out of memory, `sessions` is left as it was.
  std::vector<std::vector<std::shared_ptr<CNet_Session>>> share(senders_.size());
  for (const auto& session : sessions)
    share[static_cast<std::size_t>(session->Id()) % senders_.size()].push_back(session);
  sessions.clear();
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    if (!share[i].empty()) senders_[i]->Post(share[i]);
  }
}

void SendPool::Stop() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  for (const auto& sender : senders_) sender->RequestStop();
  for (const auto& sender : senders_) sender->Join();
}

}  // namespace NetServer
