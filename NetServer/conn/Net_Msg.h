// One framed message and the wire encoding of its length field.
//
// Frame: a 4-byte little-endian body length, then the body. The length never
// exceeds kMaxBodySize on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t kMaxBodySize = 8192;
constexpr std::size_t kHeaderSize = 4;

// Stores `length` in `out[0..3]`, least significant byte first, whatever the
// host's byte order.
inline void EncodeFrameLength(std::uint32_t length, unsigned char* out) {
  out[0] = static_cast<unsigned char>(length);
  out[1] = static_cast<unsigned char>(length >> 8);
  out[2] = static_cast<unsigned char>(length >> 16);
  out[3] = static_cast<unsigned char>(length >> 24);
}

// Reads the little-endian length at `in[0..3]`.
inline std::uint32_t DecodeFrameLength(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// One message, inbound or outbound. Created with new, shared through
// std::shared_ptr<Net_Msg>, never copied. For every complete message
// header == size.
class Net_Msg {
 public:
  Net_Msg() = default;
  ~Net_Msg();
  Net_Msg(const Net_Msg&) = delete;
  Net_Msg& operator=(const Net_Msg&) = delete;

  // Replaces the body buffer with a new one of `n` bytes followed by a zero
  // byte (so never null, also for 0) and sets size to `n`. Header is left
  // unchanged.
  void Allocate(std::uint32_t n);

  // Builds an outbound message holding a copy of the first
  // min(len, kMaxBodySize) bytes at `bytes`; header is set to that size.
  static Net_Msg* FromBuffer(const char* bytes, std::size_t len);

  std::int32_t header = 0;  // length as carried by the frame header
  char* data = nullptr;     // body, allocated with new[]; null until allocated
  std::int32_t size = 0;    // number of body bytes in data
};
