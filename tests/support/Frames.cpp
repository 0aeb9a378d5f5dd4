/*
 * Shifts build and read the length, so the result does not depend on the machine's byte order.
 */
#include "support/Frames.h"

namespace testing_support {

std::string Frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  // A body of 300 bytes (0x12c) gets the header 2c 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + body;
}

std::uint32_t FrameLength(const char* header) {
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

}  // namespace testing_support
