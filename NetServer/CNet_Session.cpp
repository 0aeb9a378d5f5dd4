#include "NetServer/CNet_Session.h"

#include <array>
#include <cstring>
#include <utility>

#include "NetServer/Platform.h"

namespace {

// Buffer shared by all sessions of one I/O thread: a readable socket is read
// into it and only an incomplete frame is kept per session. No two reads
// ever use it at once.
constexpr std::size_t kReadChunk = 64 * 1024;
thread_local std::array<char, kReadChunk> tlsReadBuffer;

// Full buffers read for one session before others get their turn.
constexpr int kMaxReadsPerWake = 4;

// Upper bound of bytes gathered into one write.
constexpr std::size_t kMaxGather = 64 * 1024;

// Sends this call of WriteNow may make when more frames keep arriving.
constexpr int kMaxDirectSends = 4;

bool WouldBlock(const asio::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

CNet_Session::CNet_Session(asio::ip::tcp::socket s, MessageCallback callback)
    : socket(std::move(s)), messageCallback(std::move(callback)) {
  const asio::ip::tcp::endpoint remote = socket.remote_endpoint();  // throws "remote_endpoint"
  ip = remote.address().to_string();
  port = remote.port();
  // Before the session is shared: reads and WriteNow's sends never wait.
  asio::error_code failed;
  socket.non_blocking(true, failed);
  nonBlocking_ = !failed;
}

CNet_Session::~CNet_Session() { Close(); }

void CNet_Session::Start() { ReadSome(); }

// ---- receive path -------------------------------------------------------

// Waits for readability rather than starting a read: a read started when
// the socket is empty costs a receive call that finds nothing.
void CNet_Session::ReadSome() {
  // The completion holds the session, so it never outlives it.
  socket.async_wait(asio::socket_base::wait_read,
                    [self = shared_from_this()](const asio::error_code& ec) { self->OnReadable(ec); });
}

void CNet_Session::OnReadable(const asio::error_code& ec) {
  if (ec) {  // closed: the wait was cancelled, or the socket is gone
    EndReadChain();
    return;
  }
  // A callback may have closed the session; the next wait then fails and
  // ends the chain through the same path as any other error.
  if (ReadAvailable()) ReadSome();
}

// Reads what the socket holds, until a short read. After a few full reads it
// lets other sessions go first and continues later. Returns false when the
// read chain ended or was handed on.
bool CNet_Session::ReadAvailable() {
  for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
    if (IsClosed()) return true;
    asio::error_code readError;
    const std::size_t n = socket.read_some(asio::buffer(tlsReadBuffer), readError);
    if (WouldBlock(readError)) return true;                // readiness without data: wait again
    if (readError || !Consume(tlsReadBuffer.data(), n)) {  // errors include eof, an orderly close by the peer
      EndReadChain();
      return false;
    }
    if (n < tlsReadBuffer.size()) return true;
  }
  asio::post(socket.get_executor(), [self = shared_from_this()] {
    if (self->ReadAvailable()) self->ReadSome();
  });
  return false;
}

// Cuts the complete frames out of `n` new bytes; false on a frame that is
// too long (the bytes after its header are never looked at).
bool CNet_Session::Consume(const char* bytes, std::size_t n) {
  return reader_.Consume(bytes, n, [this](const char* body, std::uint32_t length) { return Deliver(body, length); });
}

// Hands one complete message to the message callback. Returns false when
// the session was closed meanwhile, so no further frame is delivered.
bool CNet_Session::Deliver(const char* body, std::uint32_t length) {
  if (messageCallback) {
    std::shared_ptr<Net_Msg> msg(new Net_Msg);
    msg->Allocate(length);
    if (length > 0) std::memcpy(msg->data, body, length);
    msg->header = static_cast<std::int32_t>(length);
    messageCallback(ip, std::move(msg));
  }
  return !IsClosed();
}

void CNet_Session::EndReadChain() {
  Close();
  reader_.Reset();
  if (closedCallback) closedCallback(id);
}

// ---- send path ----------------------------------------------------------

void CNet_Session::Send(std::shared_ptr<Net_Msg> msg) {
  if (IsClosed()) return;
  bool startWrite = false;
  {
    std::lock_guard<std::mutex> lock(sendMutex);
    sendQueue.push_back(std::move(msg));
    if (sendQueue.size() > kMaxQueuedMessages) {
      sendQueue.pop_front();  // the oldest waiting message gives way
      return;
    }
    if (!writing_) {
      writing_ = true;
      startWrite = true;
    }
  }
  // Write starts run on the I/O thread, which also runs Close, so the socket
  // is never touched by two threads at once.
  if (!startWrite) return;
  if (writeScheduler != nullptr) {
    writeScheduler->ScheduleWrite(shared_from_this());
  } else {
    asio::post(socket.get_executor(), [self = shared_from_this()] { self->StartWrite(); });
  }
}

// Appends waiting frames, oldest first, to what is left to write: each
// frame is its little-endian header followed by its body. Stops before the
// gathered bytes would pass kMaxGather (a single frame always goes).
void CNet_Session::GatherLocked() {
  if (stagingSent_ == staging_.size()) {
    staging_.clear();
    stagingSent_ = 0;
  }
  while (!sendQueue.empty()) {
    const Net_Msg& m = *sendQueue.front();
    const std::size_t frame = kHeaderSize + static_cast<std::size_t>(m.size);
    if (staging_.size() > stagingSent_ && staging_.size() - stagingSent_ + frame > kMaxGather) break;
    const std::size_t at = staging_.size();
    staging_.resize(at + frame);
    EncodeFrameLength(static_cast<std::uint32_t>(m.header), reinterpret_cast<unsigned char*>(&staging_[at]));
    if (m.size > 0) std::memcpy(&staging_[at + kHeaderSize], m.data, static_cast<std::size_t>(m.size));
    sendQueue.pop_front();
  }
}

void CNet_Session::ReleaseStaging() {
  stagingSent_ = 0;
  if (staging_.capacity() > 16 * 1024) {  // an idle session keeps no large buffer
    std::vector<char>().swap(staging_);
  } else {
    staging_.clear();
  }
}

bool CNet_Session::WriteNow() {
  std::lock_guard<std::mutex> lock(sendMutex);  // Close waits for the send
  for (int sends = 0; sends < kMaxDirectSends; ++sends) {
    if (IsClosed()) {
      ReleaseStaging();
      writing_ = false;
      return true;
    }
    GatherLocked();
    if (staging_.size() == stagingSent_) {  // all out and nothing more waiting
      ReleaseStaging();
      writing_ = false;
      return true;
    }
    if (!nonBlocking_) return false;
    asio::error_code sendError;
    stagingSent_ += socket.write_some(asio::buffer(&staging_[stagingSent_], staging_.size() - stagingSent_), sendError);
    if (WouldBlock(sendError)) return false;  // full: the I/O thread waits for room
    if (sendError) {
      // As with a failed asynchronous write: not reported; the read side
      // notices the broken connection and closes the session.
      ReleaseStaging();
      writing_ = false;
      return true;
    }
    if (stagingSent_ < staging_.size()) return false;  // partly taken: the rest goes on asynchronously
  }
  return false;  // still more arriving: the I/O thread goes on
}

void CNet_Session::StartWrite() {
  {
    std::lock_guard<std::mutex> lock(sendMutex);
    if (IsClosed()) {
      ReleaseStaging();
      writing_ = false;
      return;
    }
    GatherLocked();
    if (staging_.size() == stagingSent_) {
      ReleaseStaging();
      writing_ = false;
      return;
    }
  }
  asio::async_write(socket, asio::buffer(&staging_[stagingSent_], staging_.size() - stagingSent_),
                    [self = shared_from_this()](const asio::error_code& ec, std::size_t) { self->OnWritten(ec); });
}

void CNet_Session::OnWritten(const asio::error_code& ec) {
  if (ec) {
    // A failed write is not reported; the read side notices the broken
    // connection and closes the session. Later sends try again.
    std::lock_guard<std::mutex> lock(sendMutex);
    ReleaseStaging();
    writing_ = false;
    return;
  }
  stagingSent_ = staging_.size();  // async_write took all of it
  StartWrite();
}

std::size_t CNet_Session::QueuedCount() const {
  std::lock_guard<std::mutex> lock(sendMutex);
  return sendQueue.size();
}

// ---- closing ------------------------------------------------------------

void CNet_Session::Close() {
  std::lock_guard<std::mutex> lock(sendMutex);  // not while WriteNow sends
  closeTime.store(NetServer::platform::Time64());
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}
