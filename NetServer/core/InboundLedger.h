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
  // Counts `bytes` and `messages` more for session `id`.
  void Charge(SessionId id, std::size_t bytes, std::size_t messages);

  // Counts `bytes` and `messages` less for session `id` (delivered).
  void Release(SessionId id, std::size_t bytes, std::size_t messages);

  // Bytes session `id` may read now: 0 at or above any high mark, else
  // what is left below its own byte mark, at least a whole frame and at
  // most ReadGate::kMaxRead.
  std::size_t Room(SessionId id) const;

  // Records that `session` stopped reading.
  void Park(const std::shared_ptr<CNet_Session>& session);

  // Moves every parked session that may read again (its own bytes and
  // messages at their low marks or below, the total at kTotalInboundLow or
  // below) into `out`.
  void TakeResumable(std::vector<std::shared_ptr<CNet_Session>>& out);

  // Bytes counted for all sessions together.
  std::size_t Total() const { return total_; }

  // Forgets every count and every parked session.
  void Clear();

 private:
  struct Share {
    std::size_t bytes = 0;
    std::size_t messages = 0;
  };
  Share Charged(SessionId id) const;

  std::unordered_map<SessionId, Share> charged_;  // sessions with something counted
  std::unordered_map<SessionId, std::weak_ptr<CNet_Session>> parked_;
  std::size_t total_ = 0;
};

}  // namespace NetServer
