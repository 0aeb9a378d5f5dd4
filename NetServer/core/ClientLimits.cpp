#include "NetServer/core/ClientLimits.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "NetServer/conn/CNet_Session.h"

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
  try {
    timer_ = std::make_unique<asio::steady_timer>(io);
  } catch (const std::exception&) {
    return;  // no timer to be had: the timeouts are not applied (the cap still is)
  }
  if (options_.idleTimeout.count() > 0 || options_.frameTimeout.count() > 0) Arm(Clock::now() + period_);
}

bool ClientLimits::HasRoom() const { return options_.maxClients == 0 || registry_.Count() < options_.maxClients; }

void ClientLimits::Refused(const std::string& name, Refusal reason, std::chrono::seconds waited) {
  const std::size_t r = static_cast<std::size_t>(reason);
  if (reason == Refusal::kWaitedOut) waited_ = waited;
  const Clock::time_point now = Clock::now();
  if (now - lastNamed_[r] >= kCheckEvery) {
    TellRefusals(reason);
    lastNamed_[r] = now;
    if (note_) note_("Refused:" + name + ", " + Why(reason));
  } else if (untold_[r]++ == 0) {
    // The count is told at the end of the second at the latest.
    const Clock::time_point due = lastNamed_[r] + kCheckEvery;
    if (!armed_ || due < armedAt_) Arm(due);
  }
}

std::string ClientLimits::Why(Refusal reason) const {
  switch (reason) {
    case Refusal::kCap:
      return "cap of " + std::to_string(options_.maxClients) + " clients reached";
    case Refusal::kConnected:
      return "already connected";
    case Refusal::kWaiting:
      return "another connection of that name is waiting";
    case Refusal::kNewer:
      return "a newer connection of that name came while it waited";
    case Refusal::kWaitedOut:
      return "the previous connection did not end within " + std::to_string(waited_.count()) + " s";
    case Refusal::kCount:
      break;
  }
  return "refused";
}

void ClientLimits::Cancel() {
  cancelled_ = true;
  if (timer_) timer_->cancel();
}

void ClientLimits::Arm(Clock::time_point at) {
  if (!timer_ || cancelled_) return;
  armed_ = true;
  armedAt_ = at;
  timer_->expires_at(at);  // a wait armed before completes as aborted
  timer_->async_wait([this](const asio::error_code& ec) { OnTimer(ec); });
}

void ClientLimits::OnTimer(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // armed again, or cancelled
  armed_ = false;
  if (ec || cancelled_) return;
  const Clock::time_point now = Clock::now();
  const bool timeouts = options_.idleTimeout.count() > 0 || options_.frameTimeout.count() > 0;
  // Re-armed first, so that nothing below can end the checks: for the next
  // check, or for the first count not due yet.
  const Clock::time_point next = timeouts ? now + period_ : NextTelling(now);
  if (next != Clock::time_point::max()) Arm(next);
  for (std::size_t r = 0; r < kReasons; ++r) {
    if (untold_[r] > 0 && now - lastNamed_[r] >= kCheckEvery) TellRefusals(static_cast<Refusal>(r));
  }
  if (timeouts) CloseOverdue(now);
}

// When the first count of refusals not due at `now` falls due; the clock's
// maximum when there is none.
ClientLimits::Clock::time_point ClientLimits::NextTelling(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (std::size_t r = 0; r < kReasons; ++r) {
    const Clock::time_point due = lastNamed_[r] + kCheckEvery;
    if (untold_[r] > 0 && due > now && due < next) next = due;
  }
  return next;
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
      note_("Timeout:" + entry.first->Name() + (entry.second ? ", idle " : ", frame ") +
            std::to_string((entry.second ? options_.idleTimeout : options_.frameTimeout).count()) + " s");
    }
    entry.first->SetEndReason(entry.second ? CNet_Session::EndReason::kIdle : CNet_Session::EndReason::kFrame);
    entry.first->Close();
  }
}

void ClientLimits::TellRefusals(Refusal reason) {
  std::size_t& untold = untold_[static_cast<std::size_t>(reason)];
  if (untold == 0) return;
  const std::size_t count = untold;
  untold = 0;
  if (note_) note_("Refused: " + std::to_string(count) + " more connections, " + Why(reason));
}

}  // namespace NetServer
