#include "NetServer/core/Dispatcher.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace NetServer {

namespace {

// How long the thread waits after a failure (out of memory) before it goes
// on, so that it does not spin while memory is short.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(10);

}  // namespace

constexpr std::chrono::microseconds Dispatcher::kTurnTime;
constexpr std::size_t Dispatcher::kMaxPerTurn;
constexpr std::size_t Dispatcher::kFlushEvery;
constexpr std::chrono::microseconds Dispatcher::kFlushAfter;
constexpr std::size_t Dispatcher::kReportDeliveredEvery;

Dispatcher::Dispatcher(Lifecycle& life, Inbox& inbox, Outbox& outbox, const Callbacks& callbacks, bool deliverShort,
                       asio::io_context& io, Sink& sink)
    : life_(life),
      inbox_(inbox),
      outbox_(outbox),
      callbacks_(callbacks),
      deliverShort_(deliverShort),
      io_(io),
      sink_(sink) {}

void Dispatcher::Run() noexcept {
  outbox_.BeginDispatch();
  Inbox::Batch batch;
  std::size_t reported = 0;
  std::size_t next = 0;
  for (;;) {
    try {
      Turns(batch, reported, next);
      break;
    } catch (...) {
      DropRestOfBatch(batch, reported, next);
    }
    if (life_.Stopping()) break;
    std::this_thread::sleep_for(kPauseAfterFailure);
  }
  outbox_.EndDispatch();
}

// Every message of the session has been delivered: the I/O thread reports
// its end (Stop drops what it has not run yet).
void Dispatcher::PostEnd(SessionId id) {
  asio::post(io_, [&sink = sink_, id] { sink.ReportEnd(id); });
}

// `next`: the first entry not handed on; the messages from there on are
// dropped.
void Dispatcher::DropRestOfBatch(Inbox::Batch& batch, std::size_t reported, std::size_t next) noexcept {
  for (std::size_t i = next; i < batch.Size(); ++i) {
    if (!batch.IsEnd(i)) handled_.fetch_add(1, std::memory_order_relaxed);
  }
  // The ends among the dropped entries are still reported: the messages
  // before them are gone either way.
  for (std::size_t i = reported; i < batch.Size(); ++i) {
    if (!batch.IsEnd(i)) continue;
    try {
      PostEnd(batch.From(i));
    } catch (...) {
      // Out of memory: the session is released with the server.
    }
  }
  try {
    if (reported < batch.Size()) inbox_.Delivered(batch, reported, batch.Size());
  } catch (...) {
    // The bytes are released before anything that can fail.
  }
  batch.Clear();
  try {
    outbox_.Flush();
  } catch (...) {
    // Flushed with the next turn's replies.
  }
  try {
    Note("dispatch: out of memory or a system error; the rest of a batch of received messages was dropped");
  } catch (...) {
  }
}

// Takes batches from the inbox and delivers them until Stop; `reported`
// counts the messages of `batch` reported delivered, `next` the entries
// handed on (to Deliver, or posted as ends).
void Dispatcher::Turns(Inbox::Batch& batch, std::size_t& reported, std::size_t& next) {
  // The dispatch thread's time per message, smoothed over the last batches.
  std::chrono::nanoseconds perMessage = std::chrono::microseconds(1);
  // One message until the host's pace is known: a slow host's first turn
  // holds no more than its later ones.
  std::size_t perTurn = 1;
  while (!life_.Stopping() && inbox_.Take(batch, perTurn)) {
    placement_.AfterTake(inbox_.Slept(), batch.Size(), perMessage, inbox_.WokenOn());
    std::size_t sinceFlush = 0;
    const auto takenAt = std::chrono::steady_clock::now();
    auto flushedAt = takenAt;
    reported = 0;  // entries of the batch reported delivered
    next = 0;
    const std::size_t count = batch.Size();
    for (std::size_t i = 0; i < count; ++i) {
      next = i + 1;  // a failure from here on has handed entry i on
      if (batch.IsEnd(i)) {
        PostEnd(batch.From(i));
      } else {
        outbox_.SetLastAtHand(i + 1 == count && !batch.More());
        const CallbackScope call(life_, Lifecycle::Callback::kReceived);
        if (!call.Open()) break;  // undelivered messages are dropped at Stop
        // At most kMaxBodySize: the host's int holds it.
        Deliver(batch.Ip(i), batch.Body(i), static_cast<int>(batch.Length(i)));
      }
      if (i + 1 - reported == kReportDeliveredEvery || i + 1 == count) {
        const std::size_t from = reported;
        reported = i + 1;  // first: a failure inside has released them already
        inbox_.Delivered(batch, from, i + 1);
      }
      // Long batches and slow callbacks flush their replies on the way, so
      // early replies do not wait for the last callback.
      const auto now = std::chrono::steady_clock::now();
      if (++sinceFlush == kFlushEvery || now - flushedAt >= kFlushAfter) {
        outbox_.Flush();
        sinceFlush = 0;
        flushedAt = now;
      }
    }
    outbox_.SetLastAtHand(false);
    outbox_.Flush();
    const auto spent = std::chrono::steady_clock::now() - takenAt;
    perMessage = (3 * perMessage +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(spent) / std::max<std::size_t>(count, 1)) /
                 4;
    perTurn =
        std::min(kMaxPerTurn, std::max<std::size_t>(1, kTurnTime / std::max(perMessage, std::chrono::nanoseconds(1))));
    batch.Clear();
    reported = 0;
    next = 0;
  }
}

// A message to the host, or one of 0 or 1 byte to its log line only unless
// short ones are delivered.
void Dispatcher::Deliver(const std::string& ip, const char* body, int len) {
  handled_.fetch_add(1, std::memory_order_relaxed);  // first: DropRestOfBatch counts only the ones after it
  if (len <= 1 && !deliverShort_ && callbacks_.skipped) {
    callbacks_.skipped(ip, body, len);
  } else {
    callbacks_.recv(ip, body, len);
  }
}

void Dispatcher::Note(const std::string& line) const {
  if (callbacks_.note) callbacks_.note(line);
}

}  // namespace NetServer
