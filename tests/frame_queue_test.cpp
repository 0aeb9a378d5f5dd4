// The send queue of one session, alone: the frames it hands out, in order
// and whole, what dropping the oldest leaves, and its byte count as the
// cost model in FrameQueue.h states it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetServer/conn/FrameQueue.h"
#include "support/Frames.h"

namespace {

using NetServer::FrameQueue;
using testing_support::Unframer;

constexpr std::size_t kBlock = FrameQueue::kBlockBytes;
constexpr std::size_t kBook = FrameQueue::kFrameBookkeeping;
constexpr std::size_t kLargest = kMaxBodySize;

// Body i of a test: `size` bytes that tell it from its neighbours.
std::string Body(std::size_t i, std::size_t size) {
  std::string body(size, static_cast<char>('a' + i % 26));
  if (size >= 2) body[0] = body[size - 1] = static_cast<char>('0' + i % 10);
  return body;
}

// Pushes a body of each size, oldest first; returns the bodies.
std::vector<std::string> PushAll(FrameQueue& queue, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    bodies.push_back(Body(i, sizes[i]));
    EXPECT_TRUE(queue.Push(static_cast<std::uint32_t>(sizes[i]), bodies.back().data(), sizes[i]));
  }
  return bodies;
}

// The bodies of the frames in one buffer the queue handed out; fails the
// test when the buffer ends inside a frame.
std::vector<std::string> Bodies(const std::vector<char>& out) {
  std::vector<std::string> bodies;
  Unframer unframer;
  unframer.Feed(out.data(), out.size(), [&](const std::string& body) { bodies.push_back(body); });
  std::size_t framed = 0;
  for (const std::string& b : bodies) framed += 4 + b.size();
  EXPECT_EQ(framed, out.size()) << "a frame cut at the end of a take";
  return bodies;
}

// Takes until the queue is empty (twenty takes at the most): the bodies of
// each take.
std::vector<std::vector<std::string>> TakeAll(FrameQueue& queue, std::size_t maxBytes) {
  std::vector<std::vector<std::string>> takes;
  std::vector<char> out;
  while (!queue.Empty() && takes.size() < 20) {
    out.clear();
    if (!queue.TakeFront(out, maxBytes)) {
      ADD_FAILURE() << "TakeFront failed";
      break;
    }
    takes.push_back(Bodies(out));
  }
  return takes;
}

struct TakeCase {
  const char* what;
  std::vector<std::size_t> sizes;  // bodies pushed, oldest first
  std::size_t maxBytes;
  std::vector<std::size_t> frames;  // frames in each take until empty
};

// Each take holds whole frames in push order: as many as fit in maxBytes
// but at least one, and never the frames of two blocks.
TEST(FrameQueue, TakesHandOutWholeFramesInPushOrder) {
  const TakeCase cases[] = {
      {"small frames, room for all", {3, 0, 5}, kBlock, {3}},
      {"room for two frames of 100", {100, 100, 100}, 2 * 104, {2, 1}},
      {"room for less than a frame: one each", {10, 8192, 0}, 1, {1, 1, 1}},
      {"nine of the largest: a block holds eight", std::vector<std::size_t>(9, kLargest), 4 * kBlock, {8, 1}},
      {"a limit between two frames", {50, 60, 70, 80}, 54 + 64 + 10, {2, 1, 1}},
      {"empty bodies", {0, 0, 0, 0}, 8, {2, 2}},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameQueue queue;
    const std::vector<std::string> pushed = PushAll(queue, c.sizes);
    ASSERT_EQ(queue.Count(), pushed.size());
    std::vector<std::string> taken;
    std::vector<std::size_t> counts;
    for (const std::vector<std::string>& take : TakeAll(queue, c.maxBytes)) {
      counts.push_back(take.size());
      taken.insert(taken.end(), take.begin(), take.end());
    }
    EXPECT_EQ(counts, c.frames);
    EXPECT_EQ(taken, pushed);
    EXPECT_EQ(queue.Count(), 0u);
  }
}

// The length field is the one given, not the body's size (a caller may
// announce more than it sends).
TEST(FrameQueue, WritesTheGivenLengthFieldBeforeTheBody) {
  FrameQueue queue;
  ASSERT_TRUE(queue.Push(0x01020304u, "xyz", 3));
  std::vector<char> out;
  ASSERT_TRUE(queue.TakeFront(out, kBlock));
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("\x04\x03\x02\x01xyz", 7));
}

struct DropCase {
  const char* what;
  std::vector<std::size_t> sizes;  // bodies pushed, oldest first
  std::size_t dropped;
  std::size_t bytes;  // Bytes() afterwards
};

// Dropping the oldest leaves the newest in order, and gives back a block's
// buffer once its last frame is gone: the first one emptied is kept as the
// spare (and counted), a second one is freed.
TEST(FrameQueue, DropOldestLeavesTheNewestAndCountsWhatStaysAllocated) {
  const std::vector<std::size_t> nine(9, kLargest);
  const DropCase cases[] = {
      {"one of nine", nine, 1, 2 * kBlock + 8 * kBook},
      {"the first block", nine, 8, 2 * kBlock + 1 * kBook},  // its buffer is now the spare
      {"all nine", nine, 9, kBlock},                         // the spare stays
      {"one of one", {kLargest}, 1, kLargest + 4},
      // One block grown to 14, 8210, then 16420 bytes.
      {"the oldest of three sizes", {10, kLargest, 20}, 1, 16420 + 2 * kBook},
      {"two of three sizes", {10, kLargest, 20}, 2, 16420 + 1 * kBook},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameQueue queue;
    const std::vector<std::string> pushed = PushAll(queue, c.sizes);
    for (std::size_t i = 0; i < c.dropped; ++i) queue.DropOldest();
    EXPECT_EQ(queue.Count(), pushed.size() - c.dropped);
    EXPECT_EQ(queue.Bytes(), c.bytes);
    std::vector<std::string> rest;
    for (const std::vector<std::string>& take : TakeAll(queue, kBlock))
      rest.insert(rest.end(), take.begin(), take.end());
    EXPECT_EQ(rest, std::vector<std::string>(pushed.begin() + static_cast<std::ptrdiff_t>(c.dropped), pushed.end()));
    queue.ShrinkIfAbove(0);
    EXPECT_EQ(queue.Bytes(), 0u) << "an empty queue gives its spare back";
  }
}

// A full block goes out as it is, and the buffer it is swapped for is kept
// as the spare: the next frame of an empty queue costs no allocation.
TEST(FrameQueue, AWholeBlockIsHandedOverAndTheOldBufferServesTheNextFrame) {
  FrameQueue queue;
  const std::vector<std::string> pushed = PushAll(queue, std::vector<std::size_t>(8, kLargest));
  ASSERT_EQ(queue.Bytes(), kBlock + 8 * kBook);
  std::vector<char> out;
  out.reserve(1000);
  const std::size_t oldCapacity = out.capacity();
  ASSERT_TRUE(queue.TakeFront(out, kBlock));
  EXPECT_EQ(out.size(), kBlock);
  EXPECT_EQ(out.capacity(), kBlock) << "the block itself, not a copy";
  EXPECT_EQ(Bodies(out), pushed);
  EXPECT_EQ(queue.Bytes(), oldCapacity) << "the spare is out's old buffer";
  EXPECT_EQ(queue.GrowthFor(100), kBook);
  queue.Clear();
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.GrowthFor(100), 104 + kBook) << "after Clear a frame needs a buffer again";
}

}  // namespace
