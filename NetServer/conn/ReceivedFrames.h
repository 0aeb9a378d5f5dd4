// The complete messages cut out of one read of one session, on their way to
// the session's owner in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace NetServer {

// Records of a 4-byte length (host order), the body and a zero byte, back
// to back. Not thread safe: the I/O thread fills one and hands it on; its
// capacity (one read's worth) is kept for the next read.
class ReceivedFrames {
 public:
  // Appends a copy of one message.
  void Add(const char* body, std::uint32_t length) {
    const std::size_t at = records_.size();
    records_.resize(at + sizeof length + length + 1);
    std::memcpy(&records_[at], &length, sizeof length);
    if (length != 0) std::memcpy(&records_[at + sizeof length], body, length);
    records_[at + sizeof length + length] = '\0';
    ++count_;
    bodyBytes_ += length;
  }

  bool Empty() const { return count_ == 0; }
  std::size_t Count() const { return count_; }
  std::uint64_t BodyBytes() const { return bodyBytes_; }
  const std::vector<char>& Records() const { return records_; }

  // Forgets the messages; `release` also gives the memory back.
  void Clear(bool release = false) {
    records_.clear();
    if (release) records_.shrink_to_fit();
    count_ = 0;
    bodyBytes_ = 0;
  }

 private:
  std::vector<char> records_;
  std::size_t count_ = 0;
  std::uint64_t bodyBytes_ = 0;
};

}  // namespace NetServer
