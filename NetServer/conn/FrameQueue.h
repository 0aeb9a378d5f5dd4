// Frames waiting to be written, encoded (little-endian length, then body)
// back to back in blocks of up to 64 KiB; a frame never spans two blocks.
// Queuing a frame costs a copy of its body and, once warmed up, no
// allocation; dropping the oldest frame and taking a block to write are
// constant time, whatever the queue holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "NetServer/conn/Net_Msg.h"

namespace NetServer {

class FrameQueue {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  // Appends one frame carrying `header` as its length field and `size`
  // bytes at `body`. Out of memory it throws std::bad_alloc and leaves the
  // queue as it was.
  void Push(std::uint32_t header, const char* body, std::size_t size) {
    const std::size_t frame = kHeaderSize + size;
    frames_.push_back(frame);  // first: a failure below takes it back
    bool added = false;
    try {
      if (blocks_.empty() || blocks_.back().size() + frame > kBlockBytes) {
        blocks_.emplace_back();
        added = true;
        blocks_.back().swap(spare_);  // a block given back earlier, if any
      }
      std::vector<char>& block = blocks_.back();
      const std::size_t at = block.size();
      block.resize(at + frame);
      EncodeFrameLength(header, reinterpret_cast<unsigned char*>(&block[at]));
      if (size > 0) std::memcpy(&block[at + kHeaderSize], body, size);
    } catch (...) {
      if (added) {
        blocks_.back().swap(spare_);
        blocks_.pop_back();
      }
      frames_.pop_back();
      throw;
    }
  }

  std::size_t Count() const { return frames_.size(); }
  bool Empty() const { return frames_.empty(); }

  // Forgets the oldest frame. Not on an empty queue.
  void DropOldest() {
    head_ += frames_.front();
    frames_.pop_front();
    if (head_ == blocks_.front().size()) PopBlock();
  }

  // Moves the oldest frames of the first block, whole and in order, into
  // `out` (empty on entry): as many as fit in `maxBytes`, at least one. A
  // whole block is handed over without copying, and `out`'s old buffer is
  // kept for the next block. Not on an empty queue.
  void TakeFront(std::vector<char>& out, std::size_t maxBytes) {
    std::vector<char>& block = blocks_.front();
    std::size_t take = 0;
    std::size_t count = 0;
    for (const std::size_t frame : frames_) {
      if (head_ + take == block.size() || (count > 0 && take + frame > maxBytes)) break;
      take += frame;
      ++count;
    }
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(count));
    if (head_ == 0 && take == block.size()) {
      out.swap(block);
      PopBlock();
      return;
    }
    out.assign(block.begin() + static_cast<std::ptrdiff_t>(head_),
               block.begin() + static_cast<std::ptrdiff_t>(head_ + take));
    head_ += take;
    if (head_ == block.size()) PopBlock();
  }

  // Forgets every frame and gives back all memory.
  void Clear() {
    std::deque<std::vector<char>>().swap(blocks_);
    std::deque<std::size_t>().swap(frames_);
    std::vector<char>().swap(spare_);
    head_ = 0;
  }

  // Gives back buffers above `bytes` of capacity once the queue is empty.
  void ShrinkIfAbove(std::size_t bytes) {
    if (frames_.empty() && spare_.capacity() > bytes) std::vector<char>().swap(spare_);
  }

 private:
  // Drops the first block, keeping its buffer as the spare.
  void PopBlock() {
    std::vector<char>& block = blocks_.front();
    block.clear();
    if (block.capacity() <= 2 * kBlockBytes && block.capacity() > spare_.capacity()) spare_.swap(block);
    blocks_.pop_front();
    head_ = 0;
  }

  std::deque<std::vector<char>> blocks_;
  std::size_t head_ = 0;            // start of the oldest frame in the first block
  std::deque<std::size_t> frames_;  // size of every frame, oldest first
  std::vector<char> spare_;         // an emptied block's buffer, for the next one
};

}  // namespace NetServer
