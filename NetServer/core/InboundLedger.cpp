#include "NetServer/core/InboundLedger.h"

#include <algorithm>

namespace NetServer {

namespace {

// A read never smaller than this, so that a frame begun below the mark can
// always be completed.
constexpr std::size_t kWholeFrame = kHeaderSize + kMaxBodySize;

}  // namespace

void InboundLedger::Charge(SessionId id, std::size_t bytes, std::size_t messages) {
  Share& share = charged_[id];
  share.bytes += bytes;
  share.messages += messages;
  total_ += bytes;
}

void InboundLedger::Release(SessionId id, std::size_t bytes, std::size_t messages) {
  const auto it = charged_.find(id);
  if (it == charged_.end()) return;
  Share& share = it->second;
  const std::size_t n = std::min(bytes, share.bytes);
  total_ -= n;
  share.bytes -= n;
  share.messages -= std::min(messages, share.messages);
  if (share.bytes == 0 && share.messages == 0) charged_.erase(it);
}

InboundLedger::Share InboundLedger::Charged(SessionId id) const {
  const auto it = charged_.find(id);
  return it == charged_.end() ? Share{} : it->second;
}

std::size_t InboundLedger::Room(SessionId id) const {
  const Share own = Charged(id);
  if (own.bytes >= kSessionInboundHigh || own.messages >= kSessionInboundMessages || total_ >= kTotalInboundHigh)
    return 0;
  return std::min(std::max(kSessionInboundHigh - own.bytes, kWholeFrame), ReadGate::kMaxRead);
}

void InboundLedger::Park(const std::shared_ptr<CNet_Session>& session) { parked_[session->Id()] = session; }

void InboundLedger::TakeResumable(std::vector<std::shared_ptr<CNet_Session>>& out) {
  // Nobody may read again before the total is down to its low mark; after
  // that, only the parked are looked at (those still above their own low
  // marks hold more than half their bound each, so they are few).
  if (parked_.empty() || total_ > kTotalInboundLow) return;
  // Room first: a session leaves the parked ones only once it is in `out`.
  out.reserve(out.size() + parked_.size());
  for (auto it = parked_.begin(); it != parked_.end();) {
    const Share own = Charged(it->first);
    if (own.bytes > kSessionInboundLow || own.messages > kSessionInboundMessagesLow) {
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
