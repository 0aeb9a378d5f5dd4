// Bounds on received messages that the host has not yet been handed.
//
// Every received message counts its body length plus kInboundMessageCost
// until the dispatch thread has passed it to the receive callback. A
// session whose count reaches kSessionInboundHigh, or any session while the
// count of all sessions together is at kTotalInboundHigh or above, stops
// reading its socket; TCP then holds the sender back. It reads again once
// its own count is at most kSessionInboundLow and the total at most
// kTotalInboundLow. Nothing is dropped. One read (at most
// ReadGate::kMaxRead bytes from the socket, never less than a whole frame,
// so that a frame begun below the mark is completed) may take a session
// past its mark.
#pragma once

#include <cstddef>

namespace NetServer {

constexpr std::size_t kInboundMessageCost = 64;  // bookkeeping of one message beside its body
constexpr std::size_t kSessionInboundHigh = 1u << 20;
constexpr std::size_t kSessionInboundLow = kSessionInboundHigh / 2;
constexpr std::size_t kTotalInboundHigh = 64u << 20;
constexpr std::size_t kTotalInboundLow = kTotalInboundHigh * 3 / 4;

}  // namespace NetServer
