// The wire's framing, written here again independently of the library: a
// 4-byte little-endian body length, then the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// The frame that carries `body`. Any thread.
std::string Frame(const std::string& body);

// The body length in the first four bytes at `header`. Any thread.
std::uint32_t FrameLength(const char* header);

// Cuts frames out of received bytes, which may split or join frames
// anyhow. One thread at a time.
class Unframer {
 public:
  // Appends `n` bytes at `p` and hands each complete body to `onFrame`, in
  // order; an incomplete frame waits for the next call.
  template <typename F>
  void Feed(const char* p, std::size_t n, F&& onFrame) {
    buffer_.append(p, n);
    std::size_t at = 0;
    while (buffer_.size() - at >= 4) {
      const std::uint32_t len = FrameLength(buffer_.data() + at);
      if (buffer_.size() - at - 4 < len) break;
      onFrame(buffer_.substr(at + 4, len));
      at += 4 + len;
    }
    buffer_.erase(0, at);
  }

 private:
  std::string buffer_;
};

}  // namespace testing_support
