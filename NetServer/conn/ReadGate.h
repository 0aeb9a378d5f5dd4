// Where a session asks how much it may read from its socket.
#pragma once

#include <cstddef>

class CNet_Session;

namespace NetServer {

// Holds back sessions whose received messages wait undelivered. The server
// core's inbox implements it (see InboundLimits.h).
class ReadGate {
 public:
  // The largest read a session makes, and the one it makes without a gate.
  static constexpr std::size_t kMaxRead = 64 * 1024;

  // Bytes `session` may read from its socket now, never fewer than one
  // whole frame nor more than kMaxRead; 0 when it must stop reading, and
  // session.ResumeReading() is then called once it may go on (on another
  // thread; the gate keeps a reference to a session it stopped, the session
  // must be owned by a shared_ptr). I/O thread.
  virtual std::size_t ReadRoom(CNet_Session& session) = 0;

  // Called after each read once its complete frames have gone to the
  // session's message callback, so that they can be passed on together.
  // I/O thread.
  virtual void ReadDone(CNet_Session& session) = 0;

 protected:
  ~ReadGate() = default;
};

}  // namespace NetServer
