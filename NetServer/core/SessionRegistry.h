// The registered sessions of one server core, by id and by client name.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

// At most one session per client name (CNet_Session::Name), kept from its
// admission until its end has been reported. Lock: mutex_ guards both maps. The only
// places where a thread takes another lock inside it are the `f` of
// WithOpen and ForEachOpen, which may take the session's send lock and,
// through the session's write scheduler, the outbox's lock; neither of
// those is ever held while this one is taken, so the order is fixed:
// registry → session's send lock → outbox's lock. (Disconnect's `f` also
// posts to the I/O context, which takes asio's own lock; that one is a
// leaf.) Sessions are closed only with the lock given back (Clear).
class SessionRegistry {
 public:
  // Registers `session` under its id and its name. Returns false, and
  // registers nothing, when a session of the same name or the same id is
  // registered. Thread safe.
  bool Add(const std::shared_ptr<CNet_Session>& session) NETSERVER_EXCLUDES(mutex_);

  // Removes the session with `id` and returns it; null when there is none.
  // Thread safe.
  std::shared_ptr<CNet_Session> Remove(SessionId id) NETSERVER_EXCLUDES(mutex_);

  // The session registered under `name`, closed or not; null when there is
  // none. I/O thread only, which may keep the reference: it closes sessions
  // anyway. Thread safe otherwise.
  std::shared_ptr<CNet_Session> Named(const std::string& name) const NETSERVER_EXCLUDES(mutex_);

  // Calls f(session) under the registry's lock when a session with exactly
  // this name is registered and not closed; returns whether it did. The
  // caller keeps no reference to the session after f: Clear empties the
  // registry under the same lock, so a caller on a host thread never holds
  // the last reference to a session whose socket outlives its I/O context.
  // Thread safe; `f` must not call into the registry. Lock order: `f`
  // runs under the registry's lock and may take the session's send lock,
  // and inside that the outbox's (see the class).
  template <typename F>
  bool WithOpen(const std::string& name, F&& f) NETSERVER_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto it = byName_.find(name);
    if (it == byName_.end() || it->second->IsClosed()) return false;
    f(*it->second);
    return true;
  }

  // Calls f(session) under the registry's lock for every registered session
  // that is not closed, in no particular order. The same rules as WithOpen;
  // `f` may keep the shared_ptr only on the I/O thread, which closes
  // sessions anyway. Thread safe. Lock order: as WithOpen (`f` may read a
  // session's backlog under its send lock).
  template <typename F>
  void ForEachOpen(F&& f) NETSERVER_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (const auto& entry : byId_) {
      if (!entry.second->IsClosed()) f(entry.second);
    }
  }

  // Calls f(session) under the registry's lock for every registered
  // session, closed or not, in the order of their ids. The same rules as
  // ForEachOpen. Thread safe.
  template <typename F>
  void ForEach(F&& f) NETSERVER_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (const auto& entry : byId_) f(entry.second);
  }

  // Number of registered sessions. Thread safe.
  std::size_t Count() const NETSERVER_EXCLUDES(mutex_);

  // Removes every session, then closes and releases them after the lock is
  // given back, so that no operation of theirs stays outstanding. Only once
  // the I/O thread has ended, since it closes their sockets.
  void Clear() NETSERVER_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::map<SessionId, std::shared_ptr<CNet_Session>> byId_ NETSERVER_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<CNet_Session>> byName_
      NETSERVER_GUARDED_BY(mutex_);  // the same sessions
};

}  // namespace NetServer
