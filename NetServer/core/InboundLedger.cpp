/*
 * Counts undelivered bytes and messages per session, and bytes in total, and turns those counts
 * into the size of the next read.
 */
#include "NetServer/core/InboundLedger.h"

#include <algorithm>

namespace NetServer {

namespace {

// A read never smaller than this, so that a frame begun below the mark can
// always be completed.
constexpr std::size_t kWholeFrame = kHeaderSize + kMaxBodySize;

}  // namespace

void InboundLedger::Charge(Share& share, std::size_t bytes, std::size_t messages) {
  share.bytes += bytes;
  share.messages += messages;
  total_ += bytes;
}

void InboundLedger::Release(Share* share, std::size_t bytes, std::size_t messages) {
  if (share != nullptr) {
    // The clamped value also goes off the total: releasing 150 from a share of 100 takes at most
    // 100 from both.
    bytes = std::min(bytes, share->bytes);
    share->bytes -= bytes;
    share->messages -= std::min(messages, share->messages);
  }
  total_ -= std::min(bytes, total_);
}

std::size_t InboundLedger::Room(const Share& own) const {
  if (own.bytes >= kSessionInboundHigh || own.messages >= kSessionInboundMessages || total_ >= kTotalInboundHigh)
    return 0;
  return std::min(std::max(kSessionInboundHigh - own.bytes, kWholeFrame), SessionOwner::kMaxRead);
}

void InboundLedger::Park(const std::shared_ptr<CNet_Session>& session) { parked_[session->Id()] = session; }

// The sessions' shares stay as they are; a later Release stops at zero instead of wrapping the
// total.
void InboundLedger::Clear() {
  parked_.clear();
  total_ = 0;
}

}  // namespace NetServer
