// libFuzzer target: the frame reader fed in arbitrary pieces must deliver
// exactly what the reference model finds in the whole stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "NetServer/conn/FrameReader.h"
#include "support/FramingModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the piece sizes; the rest is the stream.
  unsigned state = data[0] * 2654435761u + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  NetServer::FrameReader reader;
  std::vector<std::string> delivered;
  bool valid = true;
  for (std::size_t at = 0; at < stream.size() && valid;) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(1 + (state >> 16) % 40, stream.size() - at);
    valid = reader.Consume(stream.data() + at, piece, [&](const char* body, std::uint32_t length) {
      delivered.emplace_back(body, length);
      return true;
    });
    at += piece;
  }
  const testing_support::FramingOutcome model = testing_support::ModelFraming(stream);
  if (delivered != model.bodies || valid == model.invalid) std::abort();
  return 0;
}
