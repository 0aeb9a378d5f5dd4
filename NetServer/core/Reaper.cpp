#include "NetServer/core/Reaper.h"

#include <algorithm>
#include <array>
#include <utility>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

namespace {

// Sessions released, or looked at, per hold of the lock: a burst of
// thousands falling due together never keeps a retirement waiting long.
constexpr std::size_t kPerHold = 128;

}  // namespace

void Reaper::Retire(std::shared_ptr<CNet_Session> session, Clock::time_point now) {
  const Clock::time_point closedAt = session->ClosedAt();
  MutexLock lock(mutex_);
  Clock::time_point at;
  if (closedAt != Clock::time_point()) {
    at = KeepClosedLocked(std::move(session), closedAt);
  } else {
    at = KeepOpenLocked(std::move(session), now + kOpenRecheck);
  }
  // Under churn the new session is due after the front, and Run is left
  // asleep.
  if (at < wakeAt_) {
    wakeAt_ = at;
    cond_.notify_one();
  }
}

Reaper::Clock::time_point Reaper::KeepClosedLocked(std::shared_ptr<CNet_Session> session, Clock::time_point closedAt) {
  Clock::time_point due = closedAt + kRetireDelay;
  if (!closed_.empty() && due < closed_.back().at) due = closed_.back().at;
  closed_.push_back({due, std::move(session)});
  return due;
}

Reaper::Clock::time_point Reaper::KeepOpenLocked(std::shared_ptr<CNet_Session> session, Clock::time_point at) {
  if (!open_.empty() && at < open_.back().at) at = open_.back().at;
  open_.push_back({at, std::move(session)});
  return at;
}

Reaper::Clock::time_point Reaper::NextLocked() const {
  Clock::time_point next = Clock::time_point::max();
  if (!closed_.empty()) next = closed_.front().at;
  if (!open_.empty()) next = std::min(next, open_.front().at);
  return next;
}

Reaper::Clock::time_point Reaper::ReleaseDue(Clock::time_point now) {
  // Destroyed after the lock is given back (declared before it): the last
  // references, so the sessions' destructors run here.
  std::array<std::shared_ptr<CNet_Session>, kPerHold> released;
  MutexLock lock(mutex_);
  std::size_t n = 0;
  while (n < kPerHold && !closed_.empty() && closed_.front().at < now) {
    std::shared_ptr<CNet_Session>& front = closed_.front().session;
    // Closed again since it was queued (a late completion): kept from that
    // close. Queued again before it leaves the front, so that out of memory
    // it stays kept.
    const Clock::time_point closedAt = front->ClosedAt();
    if (closedAt + kRetireDelay >= now) {
      KeepClosedLocked(front, closedAt);
    } else {
      released[n++] = std::move(front);
    }
    closed_.pop_front();
  }
  std::size_t looked = 0;
  while (looked < kPerHold && !open_.empty() && open_.front().at <= now) {
    ++looked;
    const std::shared_ptr<CNet_Session>& front = open_.front().session;
    const Clock::time_point closedAt = front->ClosedAt();
    if (closedAt != Clock::time_point()) {
      KeepClosedLocked(front, closedAt);
    } else {
      KeepOpenLocked(front, now + kOpenRecheck);
    }
    open_.pop_front();
  }
  const bool more = n == kPerHold || looked == kPerHold;
  wakeAt_ = more ? now : NextLocked();
  return wakeAt_;
}

void Reaper::Run() {
  MutexLock lock(mutex_);
  while (!ended_) {
    const Clock::time_point now = Clock::now();
    if (wakeAt_ < now) {
      lock.Unlock();
      ReleaseDue(now);
      lock.Lock();
    } else if (wakeAt_ == Clock::time_point::max()) {
      lock.Wait(cond_);
    } else {
      lock.WaitFor(cond_, wakeAt_ - now + kWakeSlack);
    }
  }
}

void Reaper::Close() {
  MutexLock lock(mutex_);
  ended_ = true;
  cond_.notify_all();
}

std::size_t Reaper::Count() const {
  MutexLock lock(mutex_);
  return closed_.size() + open_.size();
}

std::vector<std::shared_ptr<CNet_Session>> Reaper::Open() const {
  std::vector<std::shared_ptr<CNet_Session>> open;
  MutexLock lock(mutex_);
  for (const Kept& kept : open_) {
    if (!kept.session->IsClosed()) open.push_back(kept.session);
  }
  return open;
}

void Reaper::Clear() {
  std::deque<Kept> closed;
  std::deque<Kept> open;
  {
    MutexLock lock(mutex_);
    closed.swap(closed_);
    open.swap(open_);
    wakeAt_ = Clock::time_point::max();
  }
  // A session still sending may have a send outstanding that only a close
  // of its own ends; the I/O context cannot be destroyed before that. The
  // closed ones are closed again for the same reason: a close cancels what
  // is still outstanding.
  for (const Kept& kept : open) kept.session->Close();
  for (const Kept& kept : closed) kept.session->Close();
}

}  // namespace NetServer
