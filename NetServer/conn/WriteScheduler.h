// Where a session hands the start of its next write.
#pragma once

#include <memory>

class CNet_Session;

namespace NetServer {

// Receives a session whose write start its caller took (see
// CNet_Session::Send) and arranges for session->WriteNow() or
// session->StartWrite() to run. The server core's outbox implements it.
class WriteScheduler {
 public:
  // Takes over the write start of `session`. Thread safe; never blocks on
  // the network.
  virtual void ScheduleWrite(std::shared_ptr<CNet_Session> session) = 0;

 protected:
  ~WriteScheduler() = default;
};

}  // namespace NetServer
