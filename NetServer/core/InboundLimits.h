// Bounds on received messages that the host has not yet been handed, and
// on the replies they bring.
//
// The frames of one read of a session are kept together in one block,
// which counts its allocated size plus kInboundBlockCost against the
// session's share and the total until the dispatch thread has passed its
// last message to the receive callback; every message also counts one
// until it has been passed, as a reply to come. A session stops reading
// its socket (TCP then holds the sender back) at kSessionInboundHigh
// bytes; when its messages not yet passed and the messages waiting to be
// sent to it together reach kSessionRepliesHigh, or what waits to be sent
// reaches kSessionReplyBytesHigh (as allocated); or while all sessions
// together hold kTotalInboundHigh bytes or more. It reads again once its
// own bytes are at most kSessionInboundLow, that count at most
// kSessionRepliesLow, what waits to be sent at most kSessionReplyBytesLow,
// and the total at most kTotalInboundLow. Nothing is dropped: a client
// that sends faster than it takes its replies is slowed down instead of
// having its oldest replies give way at CNet_Session::kMaxQueuedMessages.
//
// One read (at most SessionOwner::kMaxRead bytes from the socket, never
// less than a whole frame, so that a frame begun below the mark is
// completed) may take a session past its marks, and the last read before
// the total mark the total past it. A read's room is also kept below what
// the give-way bound's remainder fills in frames of kReadFrameFloor bytes,
// so that one read of frames of that size or larger, each answered once,
// cannot overshoot it.
#pragma once

#include <cstddef>

namespace NetServer {

constexpr std::size_t kInboundBlockCost = 64;  // bookkeeping of one block beside its allocation
constexpr std::size_t kSessionInboundHigh = 1u << 20;
constexpr std::size_t kSessionInboundLow = kSessionInboundHigh / 2;
constexpr std::size_t kTotalInboundHigh = 64u << 20;
constexpr std::size_t kTotalInboundLow = kTotalInboundHigh * 3 / 4;
constexpr std::size_t kSessionRepliesHigh = 256;
constexpr std::size_t kSessionRepliesLow = kSessionRepliesHigh / 2;
constexpr std::size_t kSessionReplyBytesHigh = 1u << 20;
constexpr std::size_t kSessionReplyBytesLow = kSessionReplyBytesHigh / 2;
constexpr std::size_t kReadFrameFloor = 64;

}  // namespace NetServer
