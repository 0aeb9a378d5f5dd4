// Cuts complete frames out of a byte stream that arrives in pieces of any
// size: a 4-byte little-endian length, then that many body bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "NetServer/conn/Net_Msg.h"

namespace NetServer {

// Not thread safe: one reader belongs to one connection's read side.
class FrameReader {
 public:
  // Called once per complete frame with its body; return false to stop
  // delivering (the rest of the bytes of this call are discarded).
  template <typename Deliver>
  bool Consume(const char* bytes, std::size_t n, Deliver&& deliver);

  // Drops any partial frame.
  void Reset() { std::vector<char>().swap(pending_); }

  // Bytes of an incomplete frame held over from earlier calls.
  std::size_t Pending() const { return pending_.size(); }

  // Bytes of memory held for that frame: no more than its header announces
  // (a header alone while its length is not yet known).
  std::size_t Held() const { return pending_.capacity(); }

 private:
  void Hold(const char* bytes, std::size_t n);

  std::vector<char> pending_;  // at most one header plus the body it announces
};

// Feeds `n` more bytes. Every complete frame goes to `deliver(body, length)`
// in order. Returns false when a header announces more than kMaxBodySize:
// the stream is then invalid and nothing after that header is looked at.
template <typename Deliver>
bool FrameReader::Consume(const char* bytes, std::size_t n, Deliver&& deliver) {
  if (!pending_.empty()) {
    // Complete the held-over frame first: its header, then its body.
    if (pending_.size() < kHeaderSize) {
      const std::size_t take = kHeaderSize - pending_.size() < n ? kHeaderSize - pending_.size() : n;
      pending_.insert(pending_.end(), bytes, bytes + take);
      bytes += take;
      n -= take;
      if (pending_.size() < kHeaderSize) return true;
    }
    const std::uint32_t length = DecodeFrameLength(reinterpret_cast<const unsigned char*>(pending_.data()));
    if (length > kMaxBodySize) return false;
    const std::size_t missing = kHeaderSize + length - pending_.size();
    const std::size_t take = missing < n ? missing : n;
    pending_.reserve(kHeaderSize + length);
    pending_.insert(pending_.end(), bytes, bytes + take);
    bytes += take;
    n -= take;
    if (take < missing) return true;
    const bool more = deliver(pending_.data() + kHeaderSize, length);
    pending_.clear();
    if (!more) return true;
  }
  while (n >= kHeaderSize) {
    const std::uint32_t length = DecodeFrameLength(reinterpret_cast<const unsigned char*>(bytes));
    if (length > kMaxBodySize) return false;
    if (n - kHeaderSize < length) break;
    if (!deliver(bytes + kHeaderSize, length)) return true;
    bytes += kHeaderSize + length;
    n -= kHeaderSize + length;
  }
  if (n > 0) {
    Hold(bytes, n);
  } else if (pending_.capacity() > 0) {
    Reset();  // an idle connection keeps no buffer
  }
  return true;
}

// Keeps the `n` bytes of an incomplete frame (a valid header when n is at
// least kHeaderSize) in a buffer of the size that frame needs, so a client
// that sends part of a header and stops holds a few bytes, not a full body.
inline void FrameReader::Hold(const char* bytes, std::size_t n) {
  const std::size_t needed =
      n < kHeaderSize ? kHeaderSize : kHeaderSize + DecodeFrameLength(reinterpret_cast<const unsigned char*>(bytes));
  if (pending_.capacity() > needed) std::vector<char>().swap(pending_);  // left by a larger frame of this call
  pending_.reserve(needed);
  pending_.assign(bytes, bytes + n);
}

}  // namespace NetServer
