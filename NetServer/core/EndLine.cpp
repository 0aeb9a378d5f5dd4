/*
 * Words the log line for a client's end. Before picks the text by reason, and for an error by the
 * step that failed, with the cause put into words by ErrorText; Stopped and StoppedMore cover a
 * server stop. No state is kept between calls.
 */
#include "NetServer/core/EndLine.h"

#include "NetServer/platform/Platform.h"

namespace NetServer {

// Before C++17 the member needs this definition once a reference is bound to it, as std::min does.
constexpr std::size_t EndLine::kStopNamed;

std::string EndLine::Before(const std::string& name, CNet_Session::EndReason reason,
                            const CNet_Session::Failure& failure) {
  using Reason = CNet_Session::EndReason;
  using Step = CNet_Session::Failure::Step;
  switch (reason) {
    case Reason::kHost:
      return "Closed:" + name + ", by the host (Disconnect)";
    case Reason::kDrain:
      return "Closed:" + name + ", the server is draining";
    case Reason::kNone:  // a read chain always gives one; an error all the same
    case Reason::kError:
      switch (failure.step) {
        case Step::kRead:
          return "Closed:" + name + ", read failed (" + ErrorText(failure.error) + ")";
        case Step::kWrite:
          return "Closed:" + name + ", write failed (" + ErrorText(failure.error) + ")";
        case Step::kFrameTooLong:
          return "Closed:" + name + ", frame too long";
        case Step::kOther:
          // Leaves the inner switch only, so an unnamed step gets the general line below.
          break;
      }
      return "Closed:" + name + ", system error" + (failure.error ? " (" + ErrorText(failure.error) + ")" : "");
    case Reason::kPeer:  // the client's own close
    case Reason::kIdle:  // Timeout:
    case Reason::kFrame:
    case Reason::kSlow:       // Slow client closed:
    case Reason::kMemory:     // Out of memory:
    case Reason::kReclaimed:  // Reclaimed:
    case Reason::kReplaced:   // Replaced:
      break;
  }
  return std::string();
}

std::string EndLine::Stopped(const std::string& name) { return "Closed:" + name + ", the server stopped"; }

std::string EndLine::StoppedMore(std::size_t count) {
  return "Closed: " + std::to_string(count) + " more clients, the server stopped";
}

std::string EndLine::ErrorText(const asio::error_code& error) {
  // A number has meaning only within its category: asio's end of file, for one, is no system code.
  if (error.category() == asio::error::get_system_category()) return platform::ErrorText(error.value());
  return error.message();
}

}  // namespace NetServer
