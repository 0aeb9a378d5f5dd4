#include "NetServer/core/OutboundWatches.h"

#include <algorithm>
#include <new>

#include "NetServer/conn/OutboundBudget.h"

namespace NetServer {

// Never destroyed: a server that a host's own static object holds may leave
// after the library's statics are gone. Made in static storage, and its
// list holds no memory while no server is in it, so that a module holding
// the library leaves nothing on the heap when it is unloaded.
OutboundWatches& OutboundWatches::Instance() {
  alignas(OutboundWatches) static unsigned char storage[sizeof(OutboundWatches)];
  static OutboundWatches* const watches = new (storage) OutboundWatches;
  return *watches;
}

void OutboundWatches::Add(Watch& watch) {
  MutexLock lock(mutex_);
  watches_.push_back(&watch);
}

void OutboundWatches::Remove(Watch& watch) {
  MutexLock lock(mutex_);
  watches_.erase(std::remove(watches_.begin(), watches_.end(), &watch), watches_.end());
  if (watches_.empty()) std::vector<Watch*>().swap(watches_);
}

std::size_t OutboundWatches::CloseSlowClients(std::size_t total, std::size_t lowMark) {
  if (total <= lowMark) return 0;
  MutexLock lock(mutex_);
  return Choose(watches_, total, lowMark);
}

std::size_t OutboundWatches::CloseSlowClients(Watch& watch, std::size_t total, std::size_t lowMark) {
  if (total <= lowMark) return 0;
  return Choose({&watch}, total, lowMark);
}

// What closing clients still hold is on its way back: it is taken off the
// total first, so that watches that run one after the other, before the
// closes of the first have run, do not close more than needed.
std::size_t OutboundWatches::Choose(const std::vector<Watch*>& watches, std::size_t total, std::size_t lowMark) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Candidate> candidates;
  std::size_t closing = 0;
  for (Watch* watch : watches) watch->ListHolders(now, candidates, closing);
  const std::size_t remaining = closing < total ? total - closing : 0;
  std::vector<SlowClients::Holder> holders;
  holders.reserve(candidates.size());
  for (const Candidate& c : candidates) holders.push_back(c.holder);
  std::size_t closed = 0;
  for (const std::size_t i : SlowClients::Choose(holders, remaining, lowMark, OutboundBudget::kSmallHolding)) {
    const Candidate& c = candidates[i];
    if (c.watch->CloseSlow(c.ip, c.id, c.holder.bytes)) ++closed;
  }
  return closed;
}

bool OutboundWatches::RelieveShortage() {
  MutexLock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::vector<Candidate> candidates;
  std::size_t closing = 0;
  for (Watch* watch : watches_) watch->ListHolders(now, candidates, closing);
  if (closing > OutboundBudget::kSmallHolding) return false;
  std::vector<SlowClients::Holder> holders;
  holders.reserve(candidates.size());
  for (const Candidate& c : candidates) holders.push_back(c.holder);
  const std::size_t i = SlowClients::Largest(holders, OutboundBudget::kSmallHolding);
  return i < candidates.size() &&
         candidates[i].watch->CloseSlow(candidates[i].ip, candidates[i].id, candidates[i].holder.bytes);
}

}  // namespace NetServer
