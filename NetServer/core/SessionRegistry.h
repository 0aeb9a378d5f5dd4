// The open sessions of one server core, by id and by IP text.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

// At most one session per IP text. Lock: mutex_ guards both maps. The one
// place where a thread holds another lock inside it is WithOpen's `f`,
// which may take the session's send lock and, through the session's write
// scheduler, the outbox's lock; neither of those is ever held while this
// one is taken, so the order registry → session → outbox is fixed.
class SessionRegistry {
 public:
  // Registers `session` under its id and its IP text. Returns false, and
  // registers nothing, when a session of the same IP text or the same id is
  // registered. Thread safe.
  bool Add(const std::shared_ptr<CNet_Session>& session);

  // Removes the session with `id` and returns it; null when there is none.
  // Thread safe.
  std::shared_ptr<CNet_Session> Remove(SessionId id);

  // Calls f(session) under the registry's lock when a session with exactly
  // this IP text is registered and not closed; returns whether it did. The
  // caller keeps no reference to the session after f: Clear empties the
  // registry under the same lock, so a caller on a host thread never holds
  // the last reference to a session whose socket outlives its I/O context.
  // Thread safe; `f` must not call into the registry.
  template <typename F>
  bool WithOpen(const std::string& ip, F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byIp_.find(ip);
    if (it == byIp_.end() || it->second->IsClosed()) return false;
    f(*it->second);
    return true;
  }

  // Calls f(session) under the registry's lock for every registered session
  // that is not closed, in no particular order. The same rules as WithOpen;
  // `f` may keep the shared_ptr only on the I/O thread, which closes
  // sessions anyway. Thread safe.
  template <typename F>
  void ForEachOpen(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : byId_) {
      if (!entry.second->IsClosed()) f(entry.second);
    }
  }

  // Number of registered sessions. Thread safe.
  std::size_t Count() const;

  // Removes every session, then closes and releases them after the lock is
  // given back, so that no operation of theirs stays outstanding. Only once
  // the I/O thread has ended, since it closes their sockets.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<SessionId, std::shared_ptr<CNet_Session>> byId_;
  std::unordered_map<std::string, std::shared_ptr<CNet_Session>> byIp_;  // the same sessions
};

}  // namespace NetServer
