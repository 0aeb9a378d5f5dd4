#include "NetServer/core/Reaper.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/platform/Platform.h"

namespace NetServer {

void Reaper::Retire(std::shared_ptr<CNet_Session> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sessions retire in close-time order, so a new one is never due before
  // those already waiting: the loop needs waking only when it sleeps on an
  // empty list.
  const bool wasEmpty = retired_.empty();
  retired_.push_back(std::move(session));
  if (wasEmpty) cond_.notify_one();
}

void Reaper::Run() {
  using namespace std::chrono;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closed_) {
    std::vector<std::shared_ptr<CNet_Session>> released;
    std::int64_t nextDue = std::numeric_limits<std::int64_t>::max();
    const std::int64_t now = platform::Time64();
    for (auto it = retired_.begin(); it != retired_.end();) {
      const std::int64_t closed = (*it)->CloseTime();
      if (now - closed > kRetireSeconds) {
        released.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        // A close time ahead of the clock (the clock was set back) keeps the
        // session until the clock has passed it by more than the delay.
        nextDue = std::min(nextDue, closed + kRetireSeconds + 1);
        ++it;
      }
    }
    if (!released.empty()) {
      lock.unlock();
      released.clear();  // the last references: sessions are destroyed here
      lock.lock();
      continue;
    }
    if (retired_.empty()) {
      cond_.wait(lock, [this] { return closed_ || !retired_.empty(); });
    } else {
      // Sleep until the second at which the oldest is due, re-checking at
      // least once a second in case the clock is changed meanwhile.
      const auto due = system_clock::time_point(seconds(nextDue)) + milliseconds(1);
      const auto wait = std::min<system_clock::duration>(due - system_clock::now(), seconds(1));
      cond_.wait_for(lock, std::max<system_clock::duration>(wait, milliseconds(1)));
    }
  }
}

void Reaper::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cond_.notify_all();
}

std::size_t Reaper::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retired_.size();
}

void Reaper::Clear() {
  std::list<std::shared_ptr<CNet_Session>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(retired_);
  }
}

}  // namespace NetServer
