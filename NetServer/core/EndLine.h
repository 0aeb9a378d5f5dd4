// The log line that tells why a client ended, for the ends that have no
// line of their own: one small decision, testable alone.
#pragma once

#include <cstddef>
#include <string>

#include "NetServer/conn/CNet_Session.h"

namespace NetServer {

class EndLine {
 public:
  // The line that goes just before the `DisConn:` line of client `name`
  // that ended for `reason` (`failure`: what failed, for kError), e.g.
  // "Closed:NAME, by the host (Disconnect)"; empty when none is due: the
  // peer's own close, and the ends whose line was written when the server
  // closed the client (Timeout:, Slow client closed:, Reclaimed:,
  // Replaced:, Out of memory:). Any thread; throws std::bad_alloc.
  static std::string Before(const std::string& name, CNet_Session::EndReason reason,
                            const CNet_Session::Failure& failure);

  // At Stop, where no end is reported: the first kStopNamed clients still
  // open get a line each (Stopped), the others one line with their count
  // (StoppedMore), so that a stop of many clients writes a bounded log.
  static constexpr std::size_t kStopNamed = 32;
  static std::string Stopped(const std::string& name);
  static std::string StoppedMore(std::size_t count);

  // The system's text of `error`: for the system's own codes the short
  // English text with its name and number, "connection reset by peer
  // (ECONNRESET 104)", the same on every system language. Any thread.
  static std::string ErrorText(const asio::error_code& error);
};

}  // namespace NetServer
