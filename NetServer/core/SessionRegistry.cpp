/*
 * Keeps the same sessions in two maps, by id and by name, which change together under one lock.
 * Add fills both, Remove takes one session out of both, and Clear empties them at once.
 */
#include "NetServer/core/SessionRegistry.h"

#include <utility>

namespace NetServer {

bool SessionRegistry::Add(const std::shared_ptr<CNet_Session>& session) {
  MutexLock lock(mutex_);
  // Both maps take it or neither does.
  if (byName_.count(session->Name()) != 0 || byId_.count(session->Id()) != 0) return false;
  byName_.emplace(session->Name(), session);
  try {
    byId_.emplace(session->Id(), session);
  } catch (...) {
    // Without this, the name would stay taken with no id through which Remove could free it.
    byName_.erase(session->Name());
    throw;
  }
  return true;
}

std::shared_ptr<CNet_Session> SessionRegistry::Named(const std::string& name) const {
  MutexLock lock(mutex_);
  const auto it = byName_.find(name);
  return it != byName_.end() ? it->second : nullptr;
}

std::shared_ptr<CNet_Session> SessionRegistry::Remove(SessionId id) {
  MutexLock lock(mutex_);
  const auto it = byId_.find(id);
  if (it == byId_.end()) return nullptr;
  // Taken out before the erase, which ends the iterator; its name is still needed for the other
  // map.
  std::shared_ptr<CNet_Session> session = std::move(it->second);
  byId_.erase(it);
  byName_.erase(session->Name());
  return session;
}

std::size_t SessionRegistry::Count() const {
  MutexLock lock(mutex_);
  return byId_.size();
}

void SessionRegistry::Clear() {
  std::map<SessionId, std::shared_ptr<CNet_Session>> released;
  {
    MutexLock lock(mutex_);
    released.swap(byId_);
    byName_.clear();
  }
  for (const auto& entry : released) entry.second->Close();
}

}  // namespace NetServer
