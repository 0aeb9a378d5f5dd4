#include "NetServer/core/OutboundWatch.h"

#include <utility>

#include "NetServer/platform/FreedMemory.h"

namespace NetServer {

constexpr std::chrono::milliseconds OutboundWatch::kEvery;
constexpr std::chrono::seconds OutboundWatch::kGivenWayLineEvery;
constexpr std::size_t OutboundWatch::kReturnMemoryAfter;
constexpr std::chrono::seconds OutboundWatch::kReturnMemoryEvery;

OutboundWatch::OutboundWatch(OutboundBudget& outbound, SessionRegistry& registry, Inbox& inbox, const Lifecycle& life,
                             const Callbacks& callbacks, asio::io_context& io)
    : outbound_(outbound), registry_(registry), inbox_(inbox), life_(life), callbacks_(callbacks), io_(io) {}

void OutboundWatch::Join() {
  OutboundWatches::Instance().Add(*this);
  joined_ = true;
}

void OutboundWatch::Leave() {
  if (joined_) OutboundWatches::Instance().Remove(*this);
  joined_ = false;
}

void OutboundWatch::Start() { Look(); }

// I/O thread, every kEvery until Stop.
void OutboundWatch::Look() {
  if (life_.Stopping()) return;
  try {
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(io_);
    CloseSlowClients();
    inbox_.ResumeParked();  // what a resume lost for want of memory
    NoteGivenWay();
    ReturnFreedMemory();
  } catch (const std::exception&) {
    // Out of memory or timers: the next turn tries again.
  }
  if (!timer_) return;  // no timer to be had: the watch ends here
  timer_->expires_after(kEvery);
  timer_->async_wait([this](const asio::error_code& ec) {
    if (!ec) Look();
  });
}

// While the server's total is above its low mark, or the process's total
// above the process's low mark, the clients that hold the most and have
// taken nothing for SlowClients::kHold are closed, until it is back there:
// the server's own clients for its own bound, every server's for the
// process's (OutboundWatches). Each gets a log line, then its read chain
// ends and its disconnection is reported as for any other close. Clients
// that read hold little and are left alone. I/O thread.
void OutboundWatch::CloseSlowClients() {
  OutboundWatches::CloseSlowClients(*this, outbound_.Total(), outbound_.LowMark());
  const OutboundBudget& process = OutboundBudget::Process();
  OutboundWatches::Instance().CloseSlowClients(process.Total(), process.LowMark());
}

// Any thread, under the watches' lock (or on the I/O thread for the
// server's own bound); takes the registry's lock and each session's send
// lock in turn.
void OutboundWatch::ListHolders(std::chrono::steady_clock::time_point now, std::vector<OutboundWatches::Candidate>& out,
                                std::size_t& closing) {
  registry_.ForEachOpen([&](const std::shared_ptr<CNet_Session>& session) {
    const CNet_Session::Backlog backlog = session->SendBacklog(now);
    if (session->GetEndReason() != CNet_Session::EndReason::kNone) {
      closing += backlog.bytes;
      return;
    }
    if (backlog.bytes <= OutboundBudget::kSmallHolding) return;  // never chosen
    out.push_back({{backlog.bytes, backlog.stalled}, this, session->Name(), session->Id()});
  });
}

// Any thread. Marked at once, so that the next choice counts it as
// closing; the close is posted under the registry's lock, so the I/O
// context still exists (the core empties the registry before it destroys
// the context).
bool OutboundWatch::CloseSlow(const std::string& ip, std::uint64_t id, std::size_t bytes) {
  bool marked = false;
  registry_.WithOpen(ip, [&](CNet_Session& session) {
    if (session.Id() != id || !session.SetEndReason(CNet_Session::EndReason::kSlow)) return;
    marked = true;
    asio::post(io_, [this, s = session.shared_from_this(), bytes] {
      Note("Slow client closed:" + s->Name() + ", " + std::to_string(bytes) + " bytes queued");
      s->Close();
    });
  });
  return marked;
}

void OutboundWatch::RelieveShortage() noexcept {
  try {
    OutboundWatches::Instance().RelieveShortage();
  } catch (...) {
    // The next failure tries again.
  }
}

// While some messages that gave way have had no line, one line for each
// client whose last line is at least kGivenWayLineEvery old, with its
// count since then. I/O thread.
void OutboundWatch::NoteGivenWay() {
  if (outbound_.GivenWay() == givenWayNoted_) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::uint64_t>> untold;
  registry_.ForEachOpen([&](const std::shared_ptr<CNet_Session>& session) {
    if (const std::uint64_t count = session->TakeGivenWay(now, kGivenWayLineEvery)) {
      untold.emplace_back(session->Name(), count);
    }
  });
  for (const auto& client : untold) NoteGaveWay(client.first, client.second);
}

void OutboundWatch::NoteGaveWay(const std::string& ip, std::uint64_t count) {
  givenWayNoted_ += count;
  Note("Gave way:" + ip + ", " + std::to_string(count) + " queued messages dropped for newer ones");
}

// Once the total has come down far from its peak, the freed heap goes back
// to the system (the allocator keeps it otherwise), at most once every
// kReturnMemoryEvery. I/O thread.
void OutboundWatch::ReturnFreedMemory() {
  const std::size_t total = outbound_.Total();
  if (total > peak_) peak_ = total;
  const auto now = std::chrono::steady_clock::now();
  if (peak_ - total < kReturnMemoryAfter || now - memoryReturnedAt_ < kReturnMemoryEvery) return;
  platform::ReturnFreedMemory();
  memoryReturnedAt_ = now;
  peak_ = total;
}

void OutboundWatch::Note(const std::string& line) const {
  if (callbacks_.note) callbacks_.note(line);
}

}  // namespace NetServer
