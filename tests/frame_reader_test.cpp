// What the frame reader holds for an incomplete frame: never more than its
// header announces, and no more than a header while the length is not
// known, whatever larger frame came before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NetServer/conn/FrameReader.h"
#include "support/TestClient.h"

namespace {

using testing_support::Frame;

struct HeldCase {
  const char* name;
  std::vector<std::string> pieces;  // fed one Consume call each
  std::size_t delivered;            // frames delivered in all
  std::size_t pending;              // bytes of the incomplete frame at the end
  std::size_t heldAtMost;           // bytes of memory it may hold
};

std::string Head(const std::string& frame, std::size_t n) { return frame.substr(0, n); }
std::string Tail(const std::string& frame, std::size_t from) { return frame.substr(from); }

TEST(FrameReader, HoldsNoMoreThanTheKnownHeaderSays) {
  const std::string big = Frame(std::string(8192, 'b'));
  const std::string small = Frame(std::string(100, 's'));
  const HeldCase cases[] = {
      {"one byte of a header", {Head(small, 1)}, 0, 1, 4},
      {"three bytes of a header, one piece each", {Head(small, 1), small.substr(1, 1), small.substr(2, 1)}, 0, 3, 4},
      {"a header of 100 completed in a second piece", {Head(small, 3), small.substr(3, 1)}, 0, 4, 104},
      {"a header of 100 and half its body", {Head(small, 54)}, 0, 54, 104},
      {"a header of 100, then half its body", {Head(small, 4), small.substr(4, 50)}, 0, 54, 104},
      {"a header of 8192 and ten body bytes", {Head(big, 14)}, 0, 14, 8196},
      {"a whole large frame and two bytes of the next header", {big + Head(small, 2)}, 1, 2, 4},
      {"a held large frame completed with one byte of the next header",
       {Head(big, 100), Tail(big, 100) + Head(small, 1)},
       1,
       1,
       4},
      {"a held large frame completed with half of a small one",
       {Head(big, 5000), Tail(big, 5000) + Head(small, 54)},
       1,
       54,
       104},
      {"whole frames only", {small + big, small}, 3, 0, 0},
      {"an empty frame in two pieces", {Head(Frame(""), 2), Tail(Frame(""), 2)}, 1, 0, 0},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    NetServer::FrameReader reader;
    std::size_t delivered = 0;
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(reader.Consume(piece.data(), piece.size(), [&](const char*, std::uint32_t) {
        ++delivered;
        return true;
      }));
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(reader.Pending(), c.pending);
    EXPECT_GE(reader.Held(), reader.Pending());
    EXPECT_LE(reader.Held(), c.heldAtMost);
  }
}

// The bytes held over still make the frame they belong to.
TEST(FrameReader, FrameHeldInSmallPiecesArrivesWhole) {
  std::string body(3000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  const std::string stream = Frame(body) + Frame("after");
  NetServer::FrameReader reader;
  std::vector<std::string> got;
  for (std::size_t at = 0; at < stream.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, stream.size() - at);
    ASSERT_TRUE(reader.Consume(stream.data() + at, n, [&](const char* data, std::uint32_t length) {
      got.emplace_back(data, length);
      return true;
    }));
    EXPECT_LE(reader.Held(), 4 + body.size());
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], body);
  EXPECT_EQ(got[1], "after");
  EXPECT_EQ(reader.Held(), 0u);
}

}  // namespace
