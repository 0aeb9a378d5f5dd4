#include "NetServer/core/InboundLedger.h"

#include <algorithm>

namespace NetServer {

namespace {

// A read never smaller than this, so that a frame begun below the mark can
// always be completed.
constexpr std::size_t kWholeFrame = kHeaderSize + kMaxBodySize;

}  // namespace

void InboundLedger::Charge(SessionId id, std::size_t bytes) {
  charged_[id] += bytes;
  total_ += bytes;
}

void InboundLedger::Release(SessionId id, std::size_t bytes) {
  const auto it = charged_.find(id);
  if (it == charged_.end()) return;
  const std::size_t n = std::min(bytes, it->second);
  total_ -= n;
  it->second -= n;
  if (it->second == 0) charged_.erase(it);
}

std::size_t InboundLedger::Charged(SessionId id) const {
  const auto it = charged_.find(id);
  return it == charged_.end() ? 0 : it->second;
}

std::size_t InboundLedger::Room(SessionId id) const {
  const std::size_t own = Charged(id);
  if (own >= kSessionInboundHigh || total_ >= kTotalInboundHigh) return 0;
  return std::min(std::max(kSessionInboundHigh - own, kWholeFrame), ReadGate::kMaxRead);
}

void InboundLedger::Park(const std::shared_ptr<CNet_Session>& session) { parked_[session->Id()] = session; }

void InboundLedger::TakeResumable(std::vector<std::shared_ptr<CNet_Session>>& out) {
  // Nobody may read again before the total is down to its low mark; after
  // that, only the parked are looked at (those still above their own low
  // mark hold more than half their bound each, so they are few).
  if (parked_.empty() || total_ > kTotalInboundLow) return;
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (Charged(it->first) > kSessionInboundLow) {
      ++it;
      continue;
    }
    if (std::shared_ptr<CNet_Session> session = it->second.lock()) out.push_back(std::move(session));
    it = parked_.erase(it);
  }
}

void InboundLedger::Clear() {
  charged_.clear();
  parked_.clear();
  total_ = 0;
}

}  // namespace NetServer
