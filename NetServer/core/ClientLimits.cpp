#include "NetServer/core/ClientLimits.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "NetServer/conn/CNet_Session.h"
#include "NetServer/conn/ClientAddress.h"

namespace NetServer {

constexpr std::chrono::seconds ClientLimits::kCheckEvery;

ClientLimits::ClientLimits(const ServerOptions& options, SessionRegistry& registry, Note note)
    : options_(options), registry_(registry), note_(std::move(note)) {}

void ClientLimits::Start(asio::io_context& io) {
  // A quarter of the shortest timeout, at most kCheckEvery: a session is
  // closed within its timeout and that much.
  for (const std::chrono::seconds timeout : {options_.idleTimeout, options_.frameTimeout}) {
    if (timeout.count() > 0 && Clock::duration(timeout) / 4 < period_) period_ = Clock::duration(timeout) / 4;
  }
  if (options_.idleTimeout.count() == 0 && options_.frameTimeout.count() == 0 && options_.maxClients == 0) return;
  try {
    timer_ = std::make_unique<asio::steady_timer>(io);
  } catch (const std::exception&) {
    return;  // no timer to be had: the timeouts are not applied (the cap still is)
  }
  if (options_.idleTimeout.count() > 0 || options_.frameTimeout.count() > 0) Arm(Clock::now() + period_);
}

bool ClientLimits::Admit(asio::ip::tcp::socket& socket) {
  if (options_.maxClients == 0 || registry_.Count() < options_.maxClients) return true;
  asio::error_code gone;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(gone);
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (gone) return false;  // the peer left already: nothing to tell
  const Clock::time_point now = Clock::now();
  if (now - lastNamed_ >= kCheckEvery) {
    TellRefusals();
    lastNamed_ = now;
    if (note_) {
      note_("Refused:" + ClientAddressText(peer.address()) + ", cap of " + std::to_string(options_.maxClients) +
            " clients reached");
    }
  } else if (untold_++ == 0 && !armed_) {
    Arm(lastNamed_ + kCheckEvery);  // the count is told at the end of the second at the latest
  }
  return false;
}

void ClientLimits::Cancel() {
  cancelled_ = true;
  if (timer_) timer_->cancel();
}

void ClientLimits::Arm(Clock::time_point at) {
  if (!timer_ || cancelled_) return;
  armed_ = true;
  timer_->expires_at(at);
  timer_->async_wait([this](const asio::error_code& ec) { OnTimer(ec); });
}

void ClientLimits::OnTimer(const asio::error_code& ec) {
  armed_ = false;
  if (ec || cancelled_) return;
  const Clock::time_point now = Clock::now();
  const bool timeouts = options_.idleTimeout.count() > 0 || options_.frameTimeout.count() > 0;
  // Re-armed first, so that nothing below can end the checks.
  if (timeouts) {
    Arm(now + period_);
  } else if (untold_ > 0 && now - lastNamed_ < kCheckEvery) {
    Arm(lastNamed_ + kCheckEvery);
  }
  if (untold_ > 0 && now - lastNamed_ >= kCheckEvery) TellRefusals();
  if (timeouts) CloseOverdue(now);
}

// Closes the open sessions past a timeout, with their normal Close: their
// read chains end on this thread and report them.
void ClientLimits::CloseOverdue(Clock::time_point now) {
  const Clock::duration idle = options_.idleTimeout;
  const Clock::duration frame = options_.frameTimeout;
  std::vector<std::pair<std::shared_ptr<CNet_Session>, bool>> overdue;  // true: idle, false: frame
  registry_.ForEachOpen([&](const std::shared_ptr<CNet_Session>& session) {
    if (session->ReadHeld()) return;   // the server holds it back: not the client's doing
    if (session->ReadEnded()) return;  // its end is on its way, behind its last messages
    if (session->Busy()) return;       // the host or the sending has it: waiting for the server
    // Both count from the end of the last wait for the server, if later.
    const Clock::time_point settled = session->SettledAt();
    const Clock::time_point lastRead = std::max(session->LastReadAt(), settled);
    const Clock::time_point begun = session->FrameBegunAt();
    if (idle.count() > 0 && now - lastRead >= idle) {
      overdue.emplace_back(session, true);
    } else if (frame.count() > 0 && begun != Clock::time_point() && now - std::max(begun, settled) >= frame) {
      overdue.emplace_back(session, false);
    }
  });
  // With the registry's lock given back: the note may take the log's.
  for (const auto& entry : overdue) {
    if (note_) {
      note_("Timeout:" + entry.first->Ip() + (entry.second ? ", idle " : ", frame ") +
            std::to_string((entry.second ? options_.idleTimeout : options_.frameTimeout).count()) + " s");
    }
    entry.first->SetEndReason(entry.second ? CNet_Session::EndReason::kIdle : CNet_Session::EndReason::kFrame);
    entry.first->Close();
  }
}

void ClientLimits::TellRefusals() {
  if (untold_ == 0) return;
  if (note_) {
    note_("Refused: " + std::to_string(untold_) + " more connections, cap of " + std::to_string(options_.maxClients) +
          " clients reached");
  }
  untold_ = 0;
}

}  // namespace NetServer
