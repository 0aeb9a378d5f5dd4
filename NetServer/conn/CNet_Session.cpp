#include "NetServer/conn/CNet_Session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "NetServer/conn/ClientAddress.h"
#include "NetServer/platform/Platform.h"

namespace {

// Buffer shared by all sessions of one I/O thread: a readable socket is read
// into it and only an incomplete frame is kept per session. No two reads
// ever use it at once.
thread_local std::array<char, NetServer::SessionOwner::kMaxRead> tlsReadBuffer;

// The session's own buffer, which its armed read fills: a message of up to
// 2 KiB, or a few small ones, so that most reads need nothing else; what
// does not fit follows into the per-thread buffer. It is what a client
// that has spoken holds beside its frame reader.
constexpr std::size_t kOwnReadBuffer = 2048;

// Where readiness can be waited for without a buffer, a session makes its
// own only once its peer has sent something. Completion-based sockets read
// into it from the start: their reads themselves wait.
#if defined(ASIO_HAS_IOCP)
constexpr bool kWaitBeforeBuffer = false;
#else
constexpr bool kWaitBeforeBuffer = true;
#endif

// Full buffers read for one session before others get their turn.
constexpr int kMaxReadsPerWake = 4;

// Upper bound of bytes taken into one write: a whole block of the queue.
constexpr std::size_t kMaxGather = NetServer::FrameQueue::kBlockBytes;

// Send buffer capacity a session keeps between bursts.
constexpr std::size_t kKeptSendBytes = 16 * 1024;

// Sends this call of WriteNow may make when more frames keep arriving.
constexpr int kMaxDirectSends = 4;

bool WouldBlock(const asio::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

CNet_Session::CNet_Session(asio::ip::tcp::socket s, NetServer::SessionId id, NetServer::SessionOwner& owner)
    : socket_(std::move(s)),
      id_(id),
      owner_(owner),
      budget_(owner.Outbound()),
      lastReadAt_(std::chrono::steady_clock::now()) {
  settledAt_.store(lastReadAt_.time_since_epoch().count());
  const asio::ip::tcp::endpoint remote = socket_.remote_endpoint();  // throws "remote_endpoint"
  ip_ = NetServer::ClientAddressText(remote.address());
  port_ = remote.port();
  name_ = ip_;
  // Before the session is shared: reads and WriteNow's sends never wait.
  asio::error_code failed;
  socket_.non_blocking(true, failed);
  nonBlocking_ = !failed;
}

// Whatever the budget still counts for the session goes back with it.
CNet_Session::~CNet_Session() {
  Close();
  if (charged_ != 0) budget_.GiveBack(charged_);
  charged_ = 0;
}

void CNet_Session::NameClient(bool withPort, const std::string* proxied, std::uint16_t proxiedPort) {
  if (proxied != nullptr) {
    ip_ = *proxied;
    port_ = proxiedPort;
  }
  name_ = NetServer::ClientName(ip_, port_, withPort);
}

std::string CNet_Session::Address() const { return NetServer::ClientName(ip_, port_, true); }

void CNet_Session::Start(std::string early) {
  if (early.empty()) {
    Guarded([this] { ReadSome(); });
    return;
  }
  // Posted, so that the owner reports the client before its first message.
  Guarded([this, &early] {
    asio::post(socket_.get_executor(), [self = shared_from_this(), early = std::move(early)] {
      self->Guarded([&self, &early] { self->ReadEarly(early); });
    });
  });
}

void CNet_Session::ResumeReading() {
  // The read chain stopped without an operation outstanding; this post is
  // its only continuation, so still one read at a time. ReadSome asks the
  // owner for the room again.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Guarded([&self] { self->ReadSome(); }); });
}

// The chain goes on where it is, reading without limit and dropping what
// it reads; one held back by the owner has no read outstanding and is
// started here (the owner's later resume finds it reading, see ReadSome).
void CNet_Session::StopReading() {
  if (readEnded_) return;
  discarding_ = true;
  reader_.Reset();
  frameBegunAt_ = std::chrono::steady_clock::time_point();
  readRoom_ = NetServer::SessionOwner::kMaxRead;
  readEnded_ = true;
  owner_.ReadEnded(*this);
  if (readHeld_) {
    readHeld_ = false;
    Guarded([this] { Continue(); });
  }
}

void CNet_Session::CloseAfterSending() {
  StopReading();
  try {
    FinishSending();
  } catch (...) {
    Close();  // out of memory for the limit's timer: what is queued is dropped
  }
}

// ---- receive path -------------------------------------------------------

// Every step of the read chain runs through here: a step that fails (out
// of memory, mostly) ends the chain as an error would, so that the session
// is closed and its end reported instead of being left without a read.
template <typename Step>
void CNet_Session::Guarded(Step&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    ReadFailed(EndReason::kMemory);
  } catch (const std::system_error& e) {
    if (!readEnded_) readFailure_ = {Failure::Step::kOther, e.code()};
    ReadFailed(EndReason::kError);
  } catch (...) {
    ReadFailed(EndReason::kError);
  }
}

// The owner hears of the end as for any other; frames cut before the
// failure and not taken are the owner's to count (see SessionOwner::Cut).
void CNet_Session::ReadFailed(EndReason reason) {
  if (readEnded_) return;  // the chain had ended already
  SetEndReason(reason);
  EndReadChain(false);
  owner_.Cut().Clear();
}

// The chain's first step when bytes were read before the session existed;
// a session closed meanwhile goes on to a read that fails and ends the
// chain, as any other.
void CNet_Session::ReadEarly(const std::string& early) {
  if (!IsClosed() && !Consume(early.data(), early.size())) {
    readFailure_.step = Failure::Step::kFrameTooLong;
    EndReadChain(false);
    return;
  }
  // Stopped by the owner for what the early bytes held: its ResumeReading
  // goes on; asking again here could start a second chain beside it.
  if (readHeld_) return;
  if (discarding_) {
    Continue();  // stopped meanwhile: this is the chain StopReading leaves to drop what comes
    return;
  }
  ReadSome();
}

// The first read, and the one after ResumeReading: asks the owner how much
// it may take. The others take what the owner answered to the read before.
void CNet_Session::ReadSome() {
  if (discarding_) return;  // StopReading's chain reads on by itself
  SetReadRoom(owner_.ReadRoom(*this));
  Continue();
}

void CNet_Session::SetReadRoom(std::size_t room) {
  if (readHeld_ && room != 0) {
    // The server held the peer back; it was not idle meanwhile.
    const auto now = std::chrono::steady_clock::now();
    lastReadAt_ = now;
    if (frameBegunAt_ != std::chrono::steady_clock::time_point()) frameBegunAt_ = now;
  }
  readHeld_ = room == 0;
  readRoom_ = room;
}

// Arms the next read, unless the owner stopped the chain (it resumes
// through ResumeReading). A session the owner holds back does not read at
// all, so TCP holds back its peer.
void CNet_Session::Continue() {
  if (readRoom_ != 0) Arm();
}

// A read armed on the session's buffer: tried at once, and otherwise made
// by the reactor when data arrives, with the socket left registered as it
// is. Before the session has a buffer (and where memory for one is short)
// it waits for readability instead, which costs a re-registration of the
// socket per wait. The completion holds the session, so it never outlives
// it.
void CNet_Session::Arm() {
  if (!readBuffer_ && !kWaitBeforeBuffer) readBuffer_.reset(new (std::nothrow) char[kOwnReadBuffer]);
  if (!readBuffer_) {
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      self->Guarded([&] { self->OnReadable(ec); });
    });
    return;
  }
  const std::size_t asked = readRoom_ < kOwnReadBuffer ? readRoom_ : kOwnReadBuffer;
  socket_.async_read_some(asio::buffer(readBuffer_.get(), asked),
                          [self = shared_from_this(), asked](const asio::error_code& ec, std::size_t n) {
                            self->Guarded([&] { self->OnRead(ec, n, asked); });
                          });
}

// Readable, and the session has no buffer of its own yet: the bytes are
// read into the per-thread buffer, and the next read is armed on a buffer
// of its own.
void CNet_Session::OnReadable(const asio::error_code& ec) {
  if (ec) {  // closed: the wait was cancelled, or the socket is gone
    readFailure_ = {Failure::Step::kRead, ec};
    EndReadChain(false);
    return;
  }
  if (!readBuffer_) readBuffer_.reset(new (std::nothrow) char[kOwnReadBuffer]);
  // A close meanwhile makes the next read fail, which ends the chain
  // through the same path as any other error.
  if (ReadAvailable()) Continue();
}

// A full buffer may mean more is waiting: it is read before the next read
// is armed.
void CNet_Session::OnRead(const asio::error_code& ec, std::size_t n, std::size_t asked) {
  if (ec || !Consume(readBuffer_.get(), n)) {
    readFailure_ = {ec ? Failure::Step::kRead : Failure::Step::kFrameTooLong, ec};
    EndReadChain(ec == asio::error::eof);  // eof: the peer ended its side in order
    return;
  }
  if (n == asked && readRoom_ != 0 && !ReadAvailable()) return;
  Continue();
}

// Reads what the socket holds into the per-thread buffer, until a short
// read, each read as large as the owner allows. After a few full reads it
// lets other sessions go first and continues later. Returns false when the
// read chain ended, was handed on, or was stopped by the owner.
bool CNet_Session::ReadAvailable() {
  for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
    if (IsClosed()) return true;
    const std::size_t room = readRoom_;
    if (room == 0) return false;
    asio::error_code readError;
    const std::size_t n = socket_.read_some(asio::buffer(tlsReadBuffer.data(), room), readError);
    if (WouldBlock(readError)) return true;  // readiness without data: wait again
    if (readError || !Consume(tlsReadBuffer.data(), n)) {
      readFailure_ = {readError ? Failure::Step::kRead : Failure::Step::kFrameTooLong, readError};
      EndReadChain(readError == asio::error::eof);  // eof: the peer ended its side in order
      return false;
    }
    if (n < room) return true;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Guarded([&self] {
      if (self->ReadAvailable()) self->Continue();
    });
  });
  return false;
}

// Cuts the complete frames out of `n` new bytes and hands them to the owner
// together, which answers with the next read's room; false on a frame that
// is too long (the frames before it are handed on, the bytes after its
// header are never looked at). Stamps the read and, when it leaves a frame
// incomplete that it began itself, that frame's start.
bool CNet_Session::Consume(const char* bytes, std::size_t n) {
  const auto now = std::chrono::steady_clock::now();
  lastReadAt_ = now;
  if (discarding_) return true;  // reading was stopped: dropped
  const bool heldOver = reader_.Pending() != 0;
  NetServer::ReceivedFrames& cut = owner_.Cut();
  const bool valid = reader_.Consume(bytes, n, [&cut](const char* body, std::uint32_t length) {
    cut.Add(body, length);
    return true;
  });
  const bool delivered = !cut.Empty();
  if (reader_.Pending() == 0) {
    frameBegunAt_ = std::chrono::steady_clock::time_point();
  } else if (!heldOver || delivered) {
    frameBegunAt_ = now;  // the frame held over, if any, is complete: this one began here
  }
  if (delivered) {
    std::size_t room = 0;
    try {
      room = owner_.Received(*this);
    } catch (...) {
      cut.Clear();  // lost with the read: out of memory
      throw;
    }
    cut.Clear();
    SetReadRoom(room);
  }
  return valid;
}

// At the end of file the socket stays open for the owner's replies: the
// owner calls FinishSending once it has none to add. After StopReading the
// owner has heard of the end already; the peer's end of file then lets a
// session that waits for it close, and an error closes it at once.
void CNet_Session::EndReadChain(bool endOfFile) {
  if (discarding_) {
    readBuffer_.reset();
    peerEnded_ = true;
    if (!IsClosed() && (!endOfFile || lingering_)) Close();
    return;
  }
  SetEndReason(endOfFile ? EndReason::kPeer : EndReason::kError);
  if (!endOfFile) Close();  // a reset, an error or a frame too long: at once
  reader_.Reset();
  readBuffer_.reset();
  readEnded_ = true;
  owner_.ReadEnded(*this);
}

// A write under way goes on with what is queued; its end (EndWriteLocked)
// goes on with SendsDone. The timer's waits hold the session, like every
// pending operation.
void CNet_Session::FinishSending() { FinishSending(std::chrono::steady_clock::now() + kFinishLimit); }

void CNet_Session::FinishSending(std::chrono::steady_clock::time_point by) {
  if (IsClosed() || finishTimer_) return;
  finishTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  finishBy_ = by;
  bool writing = false;
  {
    NetServer::MutexLock lock(sendMutex_);
    writing = writing_;
    finishing_ = writing;
  }
  if (writing) {
    WaitFinish(finishBy_);  // a write that ends meanwhile posts SendsDone, which runs after this
    return;
  }
  SendsDone();
}

// I/O thread: what was queued is out, or its write failed. Throws nothing.
void CNet_Session::SendsDone() {
  if (IsClosed()) return;
  if (!discarding_ || peerEnded_) {
    Close();  // the peer has ended its side: nothing unread can follow
    return;
  }
  {
    NetServer::MutexLock lock(sendMutex_);
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);  // after the last byte queued
  }
  lingering_ = true;
  try {
    WaitFinish(std::min(finishBy_, std::chrono::steady_clock::now() + kLingerQuiet));
  } catch (...) {
    Close();  // out of memory for the wait: closed without it
  }
}

// A wait still pending ends with operation_aborted and does nothing; one
// that has already expired runs OnFinishTimer once more, which is harmless.
void CNet_Session::WaitFinish(std::chrono::steady_clock::time_point at) {
  finishTimer_->expires_at(at);
  finishTimer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->OnFinishTimer();
  });
}

// I/O thread: the limit, or a look at whether the peer has fallen quiet.
void CNet_Session::OnFinishTimer() {
  if (IsClosed()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= finishBy_) {
    // Time is up: what is still queued is dropped, and a reset tells a peer
    // that takes nothing at once, where an orderly end would wait behind
    // the bytes it does not read.
    CloseSocket(true);
    return;
  }
  if (lingering_ && now - lastReadAt_ >= kLingerQuiet) {
    Close();
    return;
  }
  try {
    WaitFinish(lingering_ ? std::min(finishBy_, lastReadAt_ + kLingerQuiet) : finishBy_);
  } catch (...) {
    Close();  // out of memory for the wait
  }
}

// ---- send path ----------------------------------------------------------

bool CNet_Session::Send(std::shared_ptr<Net_Msg> msg) {
  return QueueFrame(static_cast<std::uint32_t>(msg->header), msg->data, static_cast<std::size_t>(msg->size));
}

bool CNet_Session::Send(const char* body, std::size_t size) {
  const std::size_t n = size > kMaxBodySize ? kMaxBodySize : size;
  return QueueFrame(static_cast<std::uint32_t>(n), body, n);
}

bool CNet_Session::QueueFrame(std::uint32_t header, const char* body, std::size_t size) {
  bool startWrite = false;
  {
    // Close marks the session closed under this lock, so nothing enters
    // the queue after Close has emptied it.
    NetServer::MutexLock lock(sendMutex_);
    if (IsClosed() || sendsEnded_.load()) return false;
    const bool wasEmpty = sendQueue_.Empty();
    const bool room = MakeRoomLocked(size);
    const bool queued = room && sendQueue_.Push(header, body, size);
    if (room && !queued) budget_.NoteShortage();  // out of memory, not out of budget
    SettleLocked();
    if (!queued) return false;
    if (!writing_) {
      writing_ = true;
      sending_.store(true);
      startWrite = true;
      // The peer's wait begins, unless frames were left waiting by a write
      // start given back for want of memory: its wait goes on.
      if (wasEmpty) sendProgressAt_ = std::chrono::steady_clock::now();
    }
  }
  if (!startWrite) return true;
  try {
    owner_.WriteTaken(shared_from_this());
  } catch (...) {
    // Out of memory: the write start is given back, so the next frame
    // starts the write; the caller hears of the failure.
    NetServer::MutexLock lock(sendMutex_);
    settledAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    writing_ = false;
    sending_.store(false);
    throw;
  }
  return true;
}

// Under sendMutex_: makes room for a frame of `size` body bytes. At the
// message count or the client bound the oldest waiting messages give way
// (the newest always fits an empty queue), or the frame is refused with
// refuseWhenFull_; then what the session would hold beyond what the budget
// counts for it is asked of the budget. False when the full queue or the
// budget refuses it.
bool CNet_Session::MakeRoomLocked(std::size_t size) {
  const std::size_t clientBound = budget_.ClientBound();
  while (!sendQueue_.Empty() &&
         (sendQueue_.Count() >= kMaxQueuedMessages || sendQueue_.Bytes() + sendQueue_.GrowthFor(size) > clientBound)) {
    if (refuseWhenFull_) return false;
    sendQueue_.DropOldest();
    budget_.CountGivenWay();
    ++givenWay_;
  }
  const std::size_t after = HeldLocked() + sendQueue_.GrowthFor(size);
  if (after <= charged_) return true;  // what gave way covers it
  if (!budget_.TryTake(after - charged_, charged_)) return false;
  charged_ = after;
  return true;
}

// Under sendMutex_: brings what the budget counts for the session to what
// it holds, and publishes it for Waiting.
void CNet_Session::SettleLocked() {
  const std::size_t held = HeldLocked();
  if (held > charged_) {
    budget_.Add(held - charged_);
  } else if (held < charged_) {
    budget_.GiveBack(charged_ - held);
  }
  charged_ = held;
  const std::size_t messages = sendQueue_.Count();
  const bool fell =
      messages < queuedMessages_.load(std::memory_order_relaxed) || held < queuedBytes_.load(std::memory_order_relaxed);
  queuedMessages_.store(messages);
  queuedBytes_.store(held);
  // Stored before the watch is looked at, and WatchReplies sets it before
  // the owner reads Waiting: either the owner sees these counts, or this
  // sees its watch.
  if (fell && watchReplies_.load() && watchReplies_.exchange(false)) TellDrainedLocked();
}

// Under sendMutex_: tells the owner, on the I/O thread, that the replies
// it watched went down. Not from the destructor, which has no owner of the
// session left to call back.
void CNet_Session::TellDrainedLocked() {
  std::shared_ptr<CNet_Session> self = weak_from_this().lock();
  if (!self) return;
  try {
    asio::post(socket_.get_executor(), [self] { self->OnRepliesDrained(); });
  } catch (...) {
    watchReplies_.store(true);  // out of memory: the next drain, or the owner's sweep, resumes it
  }
}

// I/O thread: a session the owner stopped for its replies reads on.
void CNet_Session::OnRepliesDrained() {
  Guarded([this] {
    if (owner_.RepliesDrained(*this)) ReadSome();
  });
}

void CNet_Session::SetAwaitingHost(std::size_t messages) {
  if (messages == 0 && awaitingHost_.load(std::memory_order_relaxed) != 0) {
    settledAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  awaitingHost_.store(messages);
}

// Under sendMutex_, by the holder of the write start: once what was taken
// before is out, takes the oldest waiting frames, up to kMaxGather bytes (a
// single frame always goes). True when there are bytes to write; false when
// the session is closed or all is out, and the write start is then given
// back.
bool CNet_Session::StageLocked() {
  if (!IsClosed()) {
    if (stagingSent_ == staging_.size() && !sendQueue_.Empty()) {
      if (!staging_.empty()) sendProgressAt_ = std::chrono::steady_clock::now();  // the peer took it all
      staging_.clear();
      stagingSent_ = 0;
      // Without memory for the copy the write start is given back: on the
      // I/O thread StartWrite then ends the session, elsewhere the next
      // Send tries again.
      if (!sendQueue_.TakeFront(staging_, kMaxGather)) stageFailed_ = true;
      SettleLocked();
    }
    if (stagingSent_ < staging_.size()) return true;
  }
  EndWriteLocked();
  return false;
}

// Under sendMutex_: gives back the write start. An idle session keeps no
// large buffer, a closed one none at all.
void CNet_Session::EndWriteLocked() {
  stagingSent_ = 0;
  if (staging_.capacity() > kKeptSendBytes || IsClosed()) {
    std::vector<char>().swap(staging_);
  } else {
    staging_.clear();
  }
  sendQueue_.ShrinkIfAbove(kKeptSendBytes);
  SettleLocked();
  settledAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  writing_ = false;
  sending_.store(false);
  if (finishing_ && !IsClosed()) {
    // The last queued message is out, or the write failed: the session's
    // end goes on, on the I/O thread.
    finishing_ = false;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->SendsDone(); });
  }
}

bool CNet_Session::WriteNow() {
  NetServer::MutexLock lock(sendMutex_);  // Close waits for the send
  for (int sends = 0; sends < kMaxDirectSends; ++sends) {
    if (!StageLocked()) return true;
    if (!nonBlocking_) return false;
    asio::error_code sendError;
    stagingSent_ +=
        socket_.write_some(asio::buffer(&staging_[stagingSent_], staging_.size() - stagingSent_), sendError);
    if (WouldBlock(sendError)) return false;  // full: the I/O thread waits for room
    if (sendError) {
      // As with a failed asynchronous write: not reported; the read side
      // notices the broken connection and closes the session.
      NoteWriteFailedLocked(sendError);
      EndWriteLocked();
      return true;
    }
    if (stagingSent_ < staging_.size()) return false;  // partly taken: the rest goes on asynchronously
  }
  return false;  // still more arriving: the I/O thread goes on
}

// Out of memory here (for the copy of the frames or for the write itself)
// ends the session in order, as on the read side: left with its queue and
// no write, a client that waits for its replies would wait for ever.
void CNet_Session::StartWrite() {
  bool staged = false;
  {
    NetServer::MutexLock lock(sendMutex_);
    stageFailed_ = false;
    staged = StageLocked();
    if (!staged && !stageFailed_) return;
  }
  if (staged) {
    try {
      asio::async_write(socket_, asio::buffer(&staging_[stagingSent_], staging_.size() - stagingSent_),
                        [self = shared_from_this()](const asio::error_code& ec, std::size_t) { self->OnWritten(ec); });
      return;
    } catch (const std::bad_alloc&) {
      NetServer::MutexLock lock(sendMutex_);
      EndWriteLocked();
    }
  }
  SetEndReason(EndReason::kMemory);
  Close();
}

void CNet_Session::OnWritten(const asio::error_code& ec) {
  if (ec) {
    // A failed write is not reported; the read side notices the broken
    // connection and closes the session. Later sends try again.
    NetServer::MutexLock lock(sendMutex_);
    NoteWriteFailedLocked(ec);
    EndWriteLocked();
    return;
  }
  stagingSent_ = staging_.size();  // async_write took all of it
  StartWrite();
}

// Under sendMutex_: a write cancelled by Close is no failure of the
// connection's.
void CNet_Session::NoteWriteFailedLocked(const asio::error_code& ec) {
  if (!writeError_ && !IsClosed() && ec != asio::error::operation_aborted) writeError_ = ec;
}

// The read's own error tells most; a read chain that ended without one
// (closed under it) had the write's.
CNet_Session::Failure CNet_Session::GetFailure() const {
  const bool readOwn = readFailure_.step == Failure::Step::kRead && readFailure_.error &&
                       readFailure_.error != asio::error::operation_aborted;
  if (readOwn || readFailure_.step == Failure::Step::kFrameTooLong) return readFailure_;
  NetServer::MutexLock lock(sendMutex_);
  if (writeError_) return {Failure::Step::kWrite, writeError_};
  return readFailure_;
}

bool CNet_Session::SendIdle(std::chrono::steady_clock::time_point& since) const {
  NetServer::MutexLock lock(sendMutex_);
  if (writing_ || !sendQueue_.Empty()) return false;
  since = sendProgressAt_;
  return true;
}

std::size_t CNet_Session::QueuedCount() const {
  NetServer::MutexLock lock(sendMutex_);
  return sendQueue_.Count();
}

CNet_Session::QueueState CNet_Session::SendQueueState() const {
  NetServer::MutexLock lock(sendMutex_);
  return {sendQueue_.Count(), HeldLocked(), givenWay_};
}

std::uint64_t CNet_Session::TakeGivenWay(std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration gap) {
  NetServer::MutexLock lock(sendMutex_);
  const std::uint64_t untold = givenWay_ - givenWayTaken_;
  if (untold == 0 || (givenWayTaken_ != 0 && now - givenWayTakenAt_ < gap)) return 0;
  givenWayTaken_ = givenWay_;
  givenWayTakenAt_ = now;
  return untold;
}

CNet_Session::Backlog CNet_Session::SendBacklog(std::chrono::steady_clock::time_point now) const {
  NetServer::MutexLock lock(sendMutex_);
  const bool waiting = writing_ || !sendQueue_.Empty();
  return {HeldLocked(),
          waiting && now > sendProgressAt_ ? now - sendProgressAt_ : std::chrono::steady_clock::duration(0)};
}

// ---- closing ------------------------------------------------------------

void CNet_Session::EndSends() {
  NetServer::MutexLock lock(sendMutex_);  // a Send under way queues first
  sendsEnded_.store(true);
}

void CNet_Session::Close() { CloseSocket(false); }

// A reset (`reset`) drops what the system still holds for the peer and
// tells it at once; otherwise the system sends that first, then the end.
void CNet_Session::CloseSocket(bool reset) {
  if (finishTimer_) finishTimer_->cancel();
  NetServer::MutexLock lock(sendMutex_);  // not while WriteNow sends
  finishing_ = false;
  closeTime_.store(NetServer::platform::Time64());
  closedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  // A closed session writes nothing more, and it is kept a while before it
  // is released: its queue goes now. Frames being written belong to the
  // holder of the write start, which gives them back when it sees the close;
  // without one, the buffer kept between bursts goes too (else the budget
  // would count it for as long as the session is kept).
  sendQueue_.Clear();
  if (!writing_) std::vector<char>().swap(staging_);
  SettleLocked();
  asio::error_code ignored;
  // Cancelled first, not only by the close: under Wine a close leaves an
  // overlapped send that waits for a peer's full window outstanding, and it
  // would then hold the session, and the I/O context's destruction, for good.
  socket_.cancel(ignored);
  if (reset) {
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  socket_.close(ignored);
}
