#include "NetServer/core/Reaper.h"

#include <utility>
#include <vector>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

void Reaper::Retire(std::shared_ptr<CNet_Session> session) {
  MutexLock lock(mutex_);
  // Sessions retire in close order, so a new one is never due before those
  // already waiting: the loop needs waking only when it sleeps on an empty
  // list.
  const bool wasEmpty = retired_.empty();
  retired_.push_back(std::move(session));
  if (wasEmpty) cond_.notify_one();
}

void Reaper::Run() {
  using Clock = std::chrono::steady_clock;
  MutexLock lock(mutex_);
  while (!closed_) {
    std::vector<std::shared_ptr<CNet_Session>> released;
    Clock::time_point nextDue = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (auto it = retired_.begin(); it != retired_.end();) {
      // One not closed yet (still sending after its peer's end of file) is
      // looked at again later, so the whole list is looked at, not just its
      // front.
      const Clock::time_point closedAt = (*it)->ClosedAt();
      const Clock::time_point due = (closedAt != Clock::time_point() ? closedAt : now) + kRetireDelay;
      if (now > due) {
        released.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        if (due < nextDue) nextDue = due;
        ++it;
      }
    }
    if (!released.empty()) {
      lock.Unlock();
      released.clear();  // the last references: sessions are destroyed here
      lock.Lock();
      continue;
    }
    if (retired_.empty()) {
      while (!closed_ && retired_.empty()) lock.Wait(cond_);
    } else {
      lock.WaitFor(cond_, nextDue + std::chrono::milliseconds(1) - Clock::now());
    }
  }
}

void Reaper::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  cond_.notify_all();
}

std::size_t Reaper::Count() const {
  MutexLock lock(mutex_);
  return retired_.size();
}

std::vector<std::shared_ptr<CNet_Session>> Reaper::Open() const {
  std::vector<std::shared_ptr<CNet_Session>> open;
  MutexLock lock(mutex_);
  for (const auto& session : retired_) {
    if (!session->IsClosed()) open.push_back(session);
  }
  return open;
}

void Reaper::Clear() {
  std::list<std::shared_ptr<CNet_Session>> released;
  {
    MutexLock lock(mutex_);
    released.swap(retired_);
  }
  // A session still sending may have a send outstanding that only a close
  // of its own ends; the I/O context cannot be destroyed before that.
  for (const auto& session : released) session->Close();
}

}  // namespace NetServer
