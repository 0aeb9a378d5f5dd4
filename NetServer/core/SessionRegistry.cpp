/*
 * Keeps two maps of the same sessions in step under one mutex: Add fills both, Remove and Clear
 * empty both, so Count needs to look at only one.
 */
#include "NetServer/core/SessionRegistry.h"

#include <utility>

namespace NetServer {

bool SessionRegistry::Add(const std::shared_ptr<CNet_Session>& session) {
  MutexLock lock(mutex_);
  // Both maps take it or neither does.
  if (byIp_.count(session->Ip()) != 0 || byId_.count(session->Id()) != 0) return false;
  byIp_.emplace(session->Ip(), session);
  byId_.emplace(session->Id(), session);
  return true;
}

std::shared_ptr<CNet_Session> SessionRegistry::Remove(SessionId id) {
  MutexLock lock(mutex_);
  const auto it = byId_.find(id);
  if (it == byId_.end()) return nullptr;
  std::shared_ptr<CNet_Session> session = std::move(it->second);
  byId_.erase(it);
  // The key comes from the session itself, which the local pointer keeps alive after its id entry
  // is gone.
  byIp_.erase(session->Ip());
  return session;
}

std::size_t SessionRegistry::Count() const {
  MutexLock lock(mutex_);
  return byId_.size();
}

void SessionRegistry::Clear() {
  // Holds a reference to each session, so clearing byIp_ under the lock destroys none.
  std::map<SessionId, std::shared_ptr<CNet_Session>> released;
  {
    MutexLock lock(mutex_);
    released.swap(byId_);
    byIp_.clear();
  }
  for (const auto& entry : released) entry.second->Close();
}

}  // namespace NetServer
