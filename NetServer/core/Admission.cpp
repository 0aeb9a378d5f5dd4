#include "NetServer/core/Admission.h"

#include <utility>

namespace NetServer {

constexpr std::chrono::seconds Admission::kWait;
constexpr std::chrono::seconds Admission::kOpenWait;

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
  if (parked_.count(name) != 0 && !options_.replaceDuplicate) {
    Refuse(session, ClientLimits::Refusal::kWaiting);
    return;
  }
  // Open for reading: no end of it is on its way, nor a close (Disconnect
  // and the slow-client watch mark it before they post theirs).
  const bool open =
      !previous->IsClosed() && !previous->ReadEnded() && previous->GetEndReason() == CNet_Session::EndReason::kNone;
  CNet_Session& parked = *session;
  Park(std::move(session), std::move(early), open && !options_.replaceDuplicate);
  if (open && options_.replaceDuplicate) Replace(*previous, parked);
}

// Takes the name's slot, or the place of the one in it (which is closed);
// throws std::bad_alloc before anything has changed.
void Admission::Park(std::shared_ptr<CNet_Session> session, std::string early, bool behindOpen) {
  const std::string& name = session->Name();
  const Clock::time_point now = Clock::now();
  const Clock::time_point until = now + (behindOpen ? kOpenWait : kWait);
  deadlines_.push(Deadline{until, name, session->Id()});  // a deadline left alone is skipped
  Parked entry{std::move(session), std::move(early), now, until, behindOpen};
  const auto it = parked_.find(entry.session->Name());
  if (it != parked_.end()) {
    Parked displaced = std::move(it->second);
    it->second = std::move(entry);
    try {
      Refuse(displaced.session, ClientLimits::Refusal::kNewer);
    } catch (...) {
      // Out of memory for the line: closed and counted all the same.
    }
  } else {
    parked_.emplace(entry.session->Name(), std::move(entry));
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

// Allocates nothing: the wait's later end is put into the deadlines when
// its earlier one comes (Expire).
void Admission::ReadEnded(const std::string& name) noexcept {
  if (parked_.empty()) return;
  const auto it = parked_.find(name);
  if (it == parked_.end() || !it->second.behindOpen) return;
  it->second.behindOpen = false;
  it->second.until = it->second.arrived + kWait;
}

void Admission::Ended(const std::string& name) noexcept {
  if (parked_.empty()) return;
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
  deadlines_ = decltype(deadlines_)();
  waitingCount_.store(0);
  for (const auto& entry : released) entry.second.session->Close();
}

// For the earliest deadline, unless armed for one as early.
void Admission::Arm() {
  if (cancelled_ || !timer_ || deadlines_.empty()) return;
  const Clock::time_point at = deadlines_.top().at;
  if (armed_ && armedAt_ <= at) return;
  try {
    timer_->expires_at(at);  // a wait armed before completes as aborted
    timer_->async_wait([this](const asio::error_code& ec) { OnTimer(ec); });
    armed_ = true;
    armedAt_ = at;
  } catch (...) {
    // Armed by the next wait that begins.
  }
}

void Admission::OnTimer(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // armed again, or cancelled
  armed_ = false;
  if (ec || cancelled_) return;
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.top().at <= now) {
    const Deadline due = deadlines_.top();
    deadlines_.pop();
    Expire(due);
  }
  Arm();
}

void Admission::Expire(const Deadline& due) {
  const auto it = parked_.find(due.name);
  if (it == parked_.end() || it->second.session->Id() != due.id) return;  // admitted or displaced
  if (it->second.until > due.at) {
    // Its wait was made longer (ReadEnded).
    try {
      deadlines_.push(Deadline{it->second.until, due.name, due.id});
      return;
    } catch (...) {
      // Out of memory: it ends now.
    }
  }
  const ClientLimits::Refusal reason =
      it->second.behindOpen ? ClientLimits::Refusal::kConnected : ClientLimits::Refusal::kWaitedOut;
  const std::shared_ptr<CNet_Session> session = std::move(it->second.session);
  parked_.erase(it);
  waitingCount_.store(parked_.size());
  try {
    Refuse(session, reason);
  } catch (...) {
    // Out of memory for the line: closed and counted all the same.
  }
}

}  // namespace NetServer
