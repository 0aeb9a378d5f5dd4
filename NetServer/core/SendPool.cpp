#include "NetServer/core/SendPool.h"

#include <utility>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

SendPool::SendPool(std::size_t threads, const Leftover& leftover) : shares_(threads) {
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
  // Shared out by copy: out of memory, `sessions` is left as it was (and a
  // share that a sender did not take is dropped before the next Post).
  for (auto& share : shares_) share.clear();
  for (const auto& session : sessions)
    shares_[static_cast<std::size_t>(session->Id()) % senders_.size()].push_back(session);
  sessions.clear();
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    if (!shares_[i].empty()) senders_[i]->Post(shares_[i]);
  }
}

void SendPool::Stop() {
  std::call_once(stopped_, [this] {
    for (const auto& sender : senders_) sender->RequestStop();
    for (const auto& sender : senders_) sender->Join();
  });
}

}  // namespace NetServer
