#include "NetServer/core/Admission.h"

#include <utility>

namespace NetServer {

constexpr std::chrono::seconds Admission::kWait;

Admission::Admission(const ServerOptions& options, SessionRegistry& registry, ClientLimits& limits, ServerStats& stats,
                     Note note, Sink& sink)
    : options_(options), registry_(registry), limits_(limits), stats_(stats), note_(std::move(note)), sink_(sink) {}

void Admission::Start(asio::io_context& io) {
  try {
    timer_ = std::make_unique<asio::steady_timer>(io);
  } catch (const std::exception&) {
    // No timer to be had: a wait lasts until the previous end is reported.
  }
}

void Admission::Arrived(std::shared_ptr<CNet_Session> session, std::string early) {
  const std::string name = session->Name();
  const std::shared_ptr<CNet_Session> previous = registry_.Named(name);
  if (!previous) {
    if (!limits_.HasRoom()) {
      Refuse(session, ClientLimits::Refusal::kCap);
      return;
    }
    sink_.Admit(std::move(session), std::move(early));
    return;
  }
  // Open for reading: no end of it is on its way, nor a close (Disconnect
  // and the slow-client watch mark it before they post theirs).
  const bool open =
      !previous->IsClosed() && !previous->ReadEnded() && previous->GetEndReason() == CNet_Session::EndReason::kNone;
  if (open && !options_.replaceDuplicate) {
    Refuse(session, ClientLimits::Refusal::kConnected);
    return;
  }
  const auto waiting = parked_.find(name);
  if (waiting != parked_.end() && !options_.replaceDuplicate) {
    Refuse(session, ClientLimits::Refusal::kWaiting);
    return;
  }
  CNet_Session& parked = *session;
  Park(std::move(session), std::move(early));
  if (open) Replace(*previous, parked);
}

// Takes the name's slot, or the place of the one in it (which is closed);
// throws std::bad_alloc before anything has changed.
void Admission::Park(std::shared_ptr<CNet_Session> session, std::string early) {
  const std::string& name = session->Name();
  deadlines_.push_back(Deadline{Clock::now() + kWait, name, session->Id()});
  const auto it = parked_.find(name);
  if (it != parked_.end()) {
    Parked displaced = std::move(it->second);
    it->second = Parked{std::move(session), std::move(early)};
    Refuse(displaced.session, ClientLimits::Refusal::kNewer);
  } else {
    try {
      parked_.emplace(name, Parked{std::move(session), std::move(early)});
    } catch (...) {
      deadlines_.pop_back();
      throw;
    }
    waitingCount_.store(parked_.size());
  }
  Arm();
}

void Admission::Refuse(const std::shared_ptr<CNet_Session>& session, ClientLimits::Refusal reason) {
  session->Close();  // never started: nothing of it is pending
  if (reason == ClientLimits::Refusal::kCap) {
    stats_.Refused();
  } else {
    stats_.Duplicate();
  }
  limits_.Refused(session->Name(), reason, kWait);
}

// The open client gives way: its read chain ends with the close, and its
// end is reported behind its messages, as for any close.
void Admission::Replace(CNet_Session& old, const CNet_Session& by) {
  old.SetEndReason(CNet_Session::EndReason::kReplaced);
  try {
    if (note_) note_("Replaced:" + old.Name() + ", " + old.Address() + " by " + by.Address());
  } catch (...) {
    // The line is lost; the count of closed_duplicate tells.
  }
  old.Close();
}

void Admission::Ended(const std::string& name) noexcept {
  const auto it = parked_.find(name);
  if (it == parked_.end()) return;
  Parked parked = std::move(it->second);
  parked_.erase(it);
  waitingCount_.store(parked_.size());
  // In the place of the one it waited for, so the cap has room for it
  // unless it was lowered meanwhile.
  if (!limits_.HasRoom()) {
    try {
      Refuse(parked.session, ClientLimits::Refusal::kCap);
    } catch (...) {
      // Out of memory for the line: closed and counted all the same.
    }
    return;
  }
  try {
    sink_.Admit(parked.session, std::move(parked.early));
  } catch (...) {
    // Out of memory: closed, as a connection that could not be taken.
    parked.session->Close();
    stats_.Vanished();
  }
}

void Admission::Cancel() {
  cancelled_ = true;
  if (timer_) timer_->cancel();
}

void Admission::Clear() {
  std::unordered_map<std::string, Parked> released;
  released.swap(parked_);
  deadlines_.clear();
  waitingCount_.store(0);
  for (const auto& entry : released) entry.second.session->Close();
}

// For the oldest wait; the later ones run out after it.
void Admission::Arm() {
  if (armed_ || cancelled_ || !timer_ || deadlines_.empty()) return;
  try {
    timer_->expires_at(deadlines_.front().at);
    timer_->async_wait([this](const asio::error_code& ec) { OnTimer(ec); });
    armed_ = true;
  } catch (...) {
    // Armed by the next wait that begins.
  }
}

void Admission::OnTimer(const asio::error_code& ec) {
  armed_ = false;
  if (ec || cancelled_) return;
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.front().at <= now) {
    const Deadline due = deadlines_.front();
    deadlines_.pop_front();
    const auto it = parked_.find(due.name);
    if (it == parked_.end() || it->second.session->Id() != due.id) continue;  // admitted or displaced
    const std::shared_ptr<CNet_Session> session = std::move(it->second.session);
    parked_.erase(it);
    waitingCount_.store(parked_.size());
    try {
      Refuse(session, ClientLimits::Refusal::kWaitedOut);
    } catch (...) {
      // Out of memory for the line: closed and counted all the same.
    }
  }
  Arm();
}

}  // namespace NetServer
