// Bounds on received messages that the host has not yet been handed.
//
// The frames of one read of a session are kept together in one block,
// which counts its allocated size plus kInboundBlockCost against the
// session's share and the total until the dispatch thread has passed its
// last message to the receive callback; every message also counts one
// against the session's message count until it has been passed. A session
// at kSessionInboundHigh bytes or kSessionInboundMessages messages, or any
// session while all sessions together hold kTotalInboundHigh bytes or
// more, stops reading its socket; TCP then holds the sender back. It reads
// again once its own bytes are at most kSessionInboundLow, its messages at
// most kSessionInboundMessagesLow and the total at most kTotalInboundLow.
// Nothing is dropped. One read (at most SessionOwner::kMaxRead bytes from the
// socket, never less than a whole frame, so that a frame begun below the
// mark is completed) may take a session past its marks, and the last read
// before the total mark the total past it.
//
// The replies count too: a session stops reading while its received
// messages not yet delivered and the messages waiting to be sent to it
// together reach kSessionRepliesHigh, or what waits to be sent reaches
// kSessionReplyBytesHigh (as allocated), and reads again once those are at
// most kSessionRepliesLow and kSessionReplyBytesLow. So a client that sends
// faster than it takes its replies is slowed by TCP instead of having its
// oldest replies give way at CNet_Session::kMaxQueuedMessages. A read's
// room is also kept below what could carry that bound's remainder in
// frames of kReadFrameFloor bytes: one read of frames of that size or
// larger, each answered, cannot overshoot it.
#pragma once

#include <cstddef>

namespace NetServer {

constexpr std::size_t kInboundBlockCost = 64;  // bookkeeping of one block beside its allocation
constexpr std::size_t kSessionInboundHigh = 1u << 20;
constexpr std::size_t kSessionInboundLow = kSessionInboundHigh / 2;
constexpr std::size_t kSessionInboundMessages = 4096;
constexpr std::size_t kSessionInboundMessagesLow = kSessionInboundMessages / 2;
constexpr std::size_t kTotalInboundHigh = 64u << 20;
constexpr std::size_t kTotalInboundLow = kTotalInboundHigh * 3 / 4;
constexpr std::size_t kSessionRepliesHigh = 256;
constexpr std::size_t kSessionRepliesLow = kSessionRepliesHigh / 2;
constexpr std::size_t kSessionReplyBytesHigh = 1u << 20;
constexpr std::size_t kSessionReplyBytesLow = kSessionReplyBytesHigh / 2;
constexpr std::size_t kReadFrameFloor = 64;

}  // namespace NetServer
