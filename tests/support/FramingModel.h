// A reference model of the framing, written independently of the library:
// which bodies a receiver delivers for a byte stream, and whether the
// stream turns invalid (a length above 8192).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

struct FramingOutcome {
  std::vector<std::string> bodies;
  bool invalid = false;  // a header announced more than 8192 bytes
};

inline FramingOutcome ModelFraming(const std::string& stream) {
  FramingOutcome out;
  std::size_t pos = 0;
  while (stream.size() - pos >= 4) {
    const auto byte = [&](std::size_t i) {
      return static_cast<unsigned long>(static_cast<unsigned char>(stream[pos + i]));
    };
    const unsigned long length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (length > 8192) {
      out.invalid = true;
      break;
    }
    if (stream.size() - pos - 4 < length) break;
    out.bodies.push_back(stream.substr(pos + 4, length));
    pos += 4 + length;
  }
  return out;
}

}  // namespace testing_support
