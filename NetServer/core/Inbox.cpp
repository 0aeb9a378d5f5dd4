#include "NetServer/core/Inbox.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "NetServer/platform/ThreadPlacement.h"

namespace NetServer {

Inbox::Batch::Batch() = default;
Inbox::Batch::~Batch() = default;

void Inbox::Batch::Clear() {
  entries_.clear();
  blocks_.clear();
  more_ = false;
}

Inbox::Messages::~Messages() {
  while (first) first = std::move(first->later);
}

std::unique_ptr<Inbox::Block> Inbox::Block::Make(const ReceivedFrames& frames) {
  static_assert(alignof(Block) <= alignof(std::max_align_t), "records follow the block");
  const std::vector<char>& records = frames.Records();
  void* raw = ::operator new(sizeof(Block) + records.size());
  std::unique_ptr<Block> block(new (raw) Block());
  block->size = records.size();
  block->count = frames.Count();
  std::memcpy(block->Records(), records.data(), records.size());
  return block;
}

Inbox::Inbox(asio::io_context& io) : io_(io) {}

Inbox::~Inbox() = default;

// The copy is made before the lock; the records' order is the read's. A
// read without a whole message queues nothing.
std::size_t Inbox::Queue(CNet_Session& session, const ReceivedFrames& frames) {
  if (frames.Empty()) return ReadRoom(session);
  std::unique_ptr<Block> block = Block::Make(frames);
  const SessionId id = session.Id();
  MutexLock lock(mutex_);
  Messages& queue = queues_[id];
  if (queue.ip.empty()) {
    queue.ip = session.Name();
    queue.session = session.shared_from_this();
  }
  // Listed first: out of memory there leaves nothing of this read queued
  // (the caller counts it lost); nothing after it throws.
  ListLocked(id, queue);
  ledger_.Charge(queue.share, block->Cost(), block->count);
  session.SetAwaitingHost(queue.share.messages);
  Block* added = block.get();
  if (queue.last != nullptr) {
    queue.last->later = std::move(block);
  } else {
    queue.first = std::move(block);
  }
  queue.last = added;
  WakeLocked();
  try {
    return RoomLocked(session, queue.share);
  } catch (const std::bad_alloc&) {
    // Not to be parked without memory: one more read, of one frame.
    return kHeaderSize + kMaxBodySize;
  }
}

void Inbox::End(SessionId id) {
  MutexLock lock(mutex_);
  Messages& queue = queues_[id];
  queue.ended = true;
  ListLocked(id, queue);
  WakeLocked();
}

// Under the lock: gives the session a turn if it has none. Throws
// std::bad_alloc before anything is changed.
void Inbox::ListLocked(SessionId id, Messages& queue) {
  if (queue.inTurn) return;
  turns_.push_back(id);
  queue.inTurn = true;
}

// Under the lock: makes sure a watching or sleeping consumer hears of what
// was listed once this turn of the I/O thread is over (a busy one finds it
// at its next Take). Without memory for the wake-up the next one, or
// ResumeParked, wakes it.
void Inbox::WakeLocked() {
  if (takerWaiting_ && !wakePosted_) {
    try {
      asio::post(io_, [this] { Wake(); });
      wakePosted_ = true;
    } catch (const std::bad_alloc&) {
    }
  }
}

void Inbox::Wake() {
  bool notify = false;
  {
    MutexLock lock(mutex_);
    wakePosted_ = false;
    notify = takerWaiting_ && !turns_.empty();
    if (notify) wakerProcessor_ = platform::CurrentProcessor();
  }
  // Outside the lock, so that the consumer woken does not wait for it.
  if (notify) cond_.notify_one();
}

bool Inbox::Take(Batch& batch, std::size_t perTurn) {
  if (perTurn == 0) perTurn = 1;
  MutexLock lock(mutex_);
  // The sessions served by the last hand-out go behind those that have
  // come since, so that a newcomer waits for at most one turn of each.
  // Listed again before they leave served_, so a failure keeps them listed.
  while (!served_.empty()) {
    turns_.push_back(served_.front());
    served_.pop_front();
  }
  // closed_ is read under the mutex that Close notifies under, so the
  // wake-up cannot be missed.
  slept_ = false;
  while (!closed_ && turns_.empty()) {
    takerWaiting_ = true;
    lock.Wait(cond_);
    takerWaiting_ = false;
    slept_ = true;
  }
  wokenOn_ = wakerProcessor_;
  if (closed_) return false;
  // Beside more than kTakeTurns waiting sessions the turns shrink, so that
  // a round takes about as long as kTakeTurns full turns.
  if (turns_.size() > kTakeTurns) perTurn = std::max<std::size_t>(1, kTakeTurns * perTurn / turns_.size());
  // Room for every entry this batch can get (each session adds at most one
  // end), made before anything is moved, so that running out of memory
  // here loses nothing and below cannot happen.
  const std::size_t turns = std::min(kTakeTurns, turns_.size());
  batch.entries_.reserve(batch.entries_.size() + turns * (perTurn + 1));
  batch.blocks_.reserve(batch.blocks_.size() + turns * perTurn);
  for (std::size_t t = 0; t < turns; ++t) {
    const SessionId id = turns_.front();
    const auto it = queues_.find(id);
    Messages& queue = it->second;
    std::size_t n = 0;
    while (n < perTurn && TakeOneLocked(id, queue, batch)) ++n;
    if (queue.first) {
      // More to take: its next turn comes in a later hand-out. Moved
      // before it leaves the front, so a failure keeps it listed.
      served_.push_back(id);
      turns_.pop_front();
      continue;
    }
    turns_.pop_front();
    // All its messages are taken; its end, if it has come, follows them,
    // and only then is its queue forgotten (reads come and go meanwhile).
    queue.inTurn = false;
    if (!queue.ended) continue;
    batch.entries_.push_back(Batch::Entry{std::string(), id, nullptr, 0, Batch::kNone});
    queues_.erase(it);
  }
  batch.more_ = !turns_.empty() || !served_.empty();
  return true;
}

// Under the lock: moves the session's oldest message not yet taken into
// `batch`, and with the last message of a block the block itself. False
// when it has none.
bool Inbox::TakeOneLocked(SessionId id, Messages& queue, Batch& batch) {
  Block* block = queue.first.get();
  if (block == nullptr) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, block->Records() + block->next, sizeof length);
  const char* body = block->Records() + block->next + sizeof length;
  block->next += sizeof length + length + 1;
  std::size_t lastOf = Batch::kNone;
  if (++block->taken == block->count) {
    std::unique_ptr<Block> whole = std::move(queue.first);
    queue.first = std::move(whole->later);
    if (!queue.first) queue.last = nullptr;
    lastOf = batch.blocks_.size();
    batch.blocks_.push_back(std::move(whole));
  }
  batch.entries_.push_back(Batch::Entry{queue.ip, id, body, length, lastOf});
  return true;
}

std::size_t Inbox::ReadRoom(CNet_Session& session) {
  MutexLock lock(mutex_);
  const auto it = queues_.find(session.Id());
  return RoomLocked(session, it != queues_.end() ? it->second.share : InboundLedger::Share());
}

// Deciding and parking under the lock that Delivered releases under: a
// session is never parked after the drain that should have resumed it.
// Only a parked session is referenced, so the common case takes no count.
std::size_t Inbox::RoomLocked(CNet_Session& session, const InboundLedger::Share& share) {
  std::size_t room = ledger_.Room(share, session.Waiting());
  if (room != 0) return room;
  // Watched before the last look at the replies: a drain of them after it
  // calls RepliesDrained, which finds the session parked (it runs on this
  // thread, after this).
  session.WatchReplies();
  room = ledger_.Room(share, session.Waiting());
  if (room == 0) ledger_.Park(session.shared_from_this());
  return room;
}

bool Inbox::RepliesDrained(CNet_Session& session) {
  MutexLock lock(mutex_);
  const auto it = queues_.find(session.Id());
  return ledger_.Unpark(session, it != queues_.end() ? it->second.share : InboundLedger::Share());
}

void Inbox::Delivered(Batch& batch, std::size_t from, std::size_t to) {
  std::vector<std::shared_ptr<CNet_Session>> resumable;
  {
    MutexLock lock(mutex_);
    // Consecutive messages of one session are counted out together; an end
    // counts nothing.
    std::size_t i = from;
    while (i < to) {
      const SessionId id = batch.entries_[i].id;
      std::size_t bytes = 0, messages = 0;
      for (; i < to && batch.entries_[i].id == id; ++i) {
        const Batch::Entry& entry = batch.entries_[i];
        if (entry.body == nullptr) continue;
        ++messages;
        if (entry.lastOf != Batch::kNone) bytes += batch.blocks_[entry.lastOf]->Cost();
      }
      if (messages == 0) continue;
      const auto it = queues_.find(id);
      ledger_.Release(it != queues_.end() ? &it->second.share : nullptr, bytes, messages);
      if (it == queues_.end()) continue;
      // Should this hold the last reference, the session goes here: its
      // destructor takes only its own send lock, which is never held
      // while this one is taken.
      if (const std::shared_ptr<CNet_Session> session = it->second.session.lock()) {
        session->SetAwaitingHost(it->second.share.messages);
      }
    }
    TakeResumableLocked(resumable);
  }
  // The blocks counted out go now, outside the lock.
  for (std::size_t i = from; i < to; ++i) {
    const Batch::Entry& entry = batch.entries_[i];
    if (entry.lastOf != Batch::kNone) batch.blocks_[entry.lastOf].reset();
  }
  Resume(resumable);
}

void Inbox::ResumeParked() {
  std::vector<std::shared_ptr<CNet_Session>> resumable;
  {
    MutexLock lock(mutex_);
    if (!turns_.empty()) WakeLocked();  // a wake-up lost for want of memory
    TakeResumableLocked(resumable);
  }
  Resume(resumable);
}

void Inbox::TakeResumableLocked(std::vector<std::shared_ptr<CNet_Session>>& resumable) {
  // Called back here, under the lock, which the analysis cannot tell.
  const auto* queues = &queues_;
  ledger_.TakeResumable(resumable, [queues](SessionId id) {
    const auto it = queues->find(id);
    return it != queues->end() ? it->second.share : InboundLedger::Share();
  });
}

// Outside the lock. A session taken out of the parked ones is resumed
// exactly once, here.
void Inbox::Resume(std::vector<std::shared_ptr<CNet_Session>>& resumable) {
  for (std::size_t i = 0; i < resumable.size(); ++i) {
    try {
      resumable[i]->ResumeReading();
    } catch (...) {
      // Out of memory: the sessions not resumed are parked again, for the
      // next delivery or ResumeParked to resume.
      MutexLock lock(mutex_);
      for (std::size_t j = i; j < resumable.size(); ++j) ledger_.Park(resumable[j]);
      throw;
    }
  }
}

std::size_t Inbox::Charged() {
  MutexLock lock(mutex_);
  return ledger_.Total();
}

void Inbox::Close() {
  MutexLock lock(mutex_);
  closed_ = true;
  cond_.notify_all();
}

void Inbox::Clear() {
  std::unordered_map<SessionId, Messages> dropped;
  {
    MutexLock lock(mutex_);
    dropped.swap(queues_);
    turns_.clear();
    served_.clear();
    ledger_.Clear();
  }
}

}  // namespace NetServer
