// The count of received messages not yet handed to the host, per session
// and in total, and the sessions that stopped reading because of it (the
// rules are in InboundLimits.h).
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/core/InboundLimits.h"

namespace NetServer {

// Not thread safe: the inbox keeps it under its lock. Sessions are held
// weakly, so a parked session that goes away is simply forgotten.
class InboundLedger {
 public:
  // What one message of `length` body bytes counts.
  static std::size_t Cost(std::uint32_t length) { return length + kInboundMessageCost; }

  // Counts `bytes` more for session `id`.
  void Charge(SessionId id, std::size_t bytes);

  // Counts `bytes` less for session `id` (delivered messages).
  void Release(SessionId id, std::size_t bytes);

  // Bytes session `id` may read now: 0 at or above either high mark, else
  // what is left below its own high mark, at least a whole frame and at
  // most ReadGate::kMaxRead.
  std::size_t Room(SessionId id) const;

  // Records that `session` stopped reading.
  void Park(const std::shared_ptr<CNet_Session>& session);

  // Moves every parked session that may read again (its own count at most
  // kSessionInboundLow, the total at most kTotalInboundLow) into `out`.
  void TakeResumable(std::vector<std::shared_ptr<CNet_Session>>& out);

  // Forgets every count and every parked session.
  void Clear();

 private:
  std::size_t Charged(SessionId id) const;

  std::unordered_map<SessionId, std::size_t> charged_;  // sessions with a count above 0
  std::unordered_map<SessionId, std::weak_ptr<CNet_Session>> parked_;
  std::size_t total_ = 0;
};

}  // namespace NetServer
