/*
 * Keeps the byte and message counts that decide when a session must stop reading and when it may
 * go on. Charge and Release move a session's share and the total together; Room turns them into a
 * read size, 0 at a high mark. A parked session stays listed until MayResume finds the counts at
 * their low marks, so reading does not flip on and off around one limit.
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
    // Unsigned counts would wrap below zero and block reading. The total then drops by the clamped
    // amount too.
    bytes = std::min(bytes, share->bytes);
    share->bytes -= bytes;
    share->messages -= std::min(messages, share->messages);
  }
  total_ -= std::min(bytes, total_);
}

namespace {

// The replies at their low marks, counting every received message not yet
// delivered as one reply to come.
bool RepliesLow(const InboundLedger::Share& own, const CNet_Session::Replies& replies) {
  return own.messages + replies.messages <= kSessionRepliesLow && replies.bytes <= kSessionReplyBytesLow;
}

}  // namespace

std::size_t InboundLedger::Room(const Share& own, const CNet_Session::Replies& replies) const {
  static_assert(kSessionRepliesHigh < CNet_Session::kMaxQueuedMessages, "the reply mark is below the give-way bound");
  const std::size_t pending = own.messages + replies.messages;
  if (own.bytes >= kSessionInboundHigh || total_ >= kTotalInboundHigh || pending >= kSessionRepliesHigh ||
      replies.bytes >= kSessionReplyBytesHigh)
    return 0;
  // Cannot wrap: pending is at most 255 here and the bound at least 257, leaving 2 * 64 = 128
  // bytes or more.
  const std::size_t byReplies = (CNet_Session::kMaxQueuedMessages - pending) * kReadFrameFloor;
  return std::min(std::max(std::min(kSessionInboundHigh - own.bytes, byReplies), kWholeFrame), SessionOwner::kMaxRead);
}

void InboundLedger::Park(const std::shared_ptr<CNet_Session>& session) { parked_[session->Id()] = session; }

bool InboundLedger::Unpark(CNet_Session& session, const Share& share) {
  const auto it = parked_.find(session.Id());
  if (it == parked_.end() || !MayResume(session, share)) return false;
  parked_.erase(it);
  return true;
}

bool InboundLedger::MayResume(CNet_Session& session, const Share& own) const {
  if (total_ > kTotalInboundLow || own.bytes > kSessionInboundLow || own.messages > kSessionRepliesLow) return false;
  if (RepliesLow(own, session.Waiting())) return true;
  // Replies may drain between the first look and this watch, unnoticed; the second look catches
  // that.
  session.WatchReplies();
  return RepliesLow(own, session.Waiting());
}

void InboundLedger::Clear() {
  parked_.clear();
  total_ = 0;
}

}  // namespace NetServer
