// Frames waiting to be written, encoded (little-endian length, then body)
// back to back in blocks; a frame never spans two blocks. Queuing a frame
// costs a copy of its body and, once warmed up, no allocation; dropping the
// oldest frame and taking a block to write are constant time, whatever the
// queue holds.
//
// Cost model: Bytes() is what the queue has allocated, and the send bounds
// go by it.
//  - A block holds up to kBlockBytes, eight frames of the largest size
//    (8 x (4 + 8192) = 65568 bytes), so that those fill a block exactly.
//  - The first block of an empty queue grows with its frames (its capacity
//    doubles, never past kBlockBytes), so a few small frames cost little; a
//    block begun behind a full one has a backlog to take and is reserved
//    whole at once.
//  - An emptied block's buffer is kept as the spare for the next block, and
//    counts as long as it is kept.
//  - Every frame adds kFrameBookkeeping for its entry in the list of frame
//    sizes (that list allocates in nodes of 512 bytes; a queue may hold one
//    node, plus the list's index, more than it counts).
// So n frames of the largest size cost ceil(n / 8) x 65568 + n x
// kFrameBookkeeping bytes: 1024 of them 8.01 MiB. The allocator's own
// header of a few bytes per block is not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "NetServer/conn/Net_Msg.h"

namespace NetServer {

class FrameQueue {
 public:
  static constexpr std::size_t kBlockBytes = 8 * (kHeaderSize + kMaxBodySize);
  static constexpr std::size_t kFrameBookkeeping = sizeof(std::size_t);

  // Appends one frame carrying `header` as its length field and `size`
  // bytes at `body` (size at most kMaxBodySize). Returns false, with the
  // queue as it was, when memory cannot be had. Bytes() grows by exactly
  // GrowthFor(size).
  bool Push(std::uint32_t header, const char* body, std::size_t size) {
    const std::size_t frame = kHeaderSize + size;
    const Placement place = Place(frame);
    try {
      frames_.push_back(frame);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (place.newBlock) {
      try {
        blocks_.emplace_back();
      } catch (const std::bad_alloc&) {
        frames_.pop_back();
        return false;
      }
      blocks_.back().swap(spare_);  // a block given back earlier, if any
    }
    std::vector<char>& block = blocks_.back();
    if (block.capacity() < place.capacityAfter) {
      try {
        block.reserve(place.capacityAfter);
      } catch (const std::bad_alloc&) {
        if (place.newBlock) {
          blocks_.back().swap(spare_);
          blocks_.pop_back();
        }
        frames_.pop_back();
        return false;
      }
    }
    bytes_ += block.capacity() - place.capacityBefore + kFrameBookkeeping;
    const std::size_t at = block.size();
    block.resize(at + frame);  // within the capacity: no allocation
    EncodeFrameLength(header, reinterpret_cast<unsigned char*>(&block[at]));
    if (size > 0) std::memcpy(&block[at + kHeaderSize], body, size);
    return true;
  }

  // How much Bytes() grows when a frame of `size` body bytes is pushed now.
  std::size_t GrowthFor(std::size_t size) const {
    const Placement place = Place(kHeaderSize + size);
    return place.capacityAfter - place.capacityBefore + kFrameBookkeeping;
  }

  std::size_t Count() const { return frames_.size(); }
  bool Empty() const { return frames_.empty(); }

  // Bytes allocated for the frames, the spare buffer and the frame sizes
  // (see the cost model above).
  std::size_t Bytes() const { return bytes_; }

  // Forgets the oldest frame. Not on an empty queue.
  void DropOldest() {
    head_ += frames_.front();
    frames_.pop_front();
    bytes_ -= kFrameBookkeeping;
    if (head_ == blocks_.front().size()) PopBlock();
  }

  // Moves the oldest frames of the first block, whole and in order, into
  // `out` (empty on entry, and not counted by Bytes()): as many as fit in
  // `maxBytes`, at least one. A whole block is handed over without copying,
  // and `out`'s old buffer is kept for the next block. Returns false, with
  // the queue as it was, when `out` has to grow and memory cannot be had.
  // Not on an empty queue.
  bool TakeFront(std::vector<char>& out, std::size_t maxBytes) {
    std::vector<char>& block = blocks_.front();
    std::size_t take = 0;
    std::size_t count = 0;
    for (const std::size_t frame : frames_) {
      if (head_ + take == block.size() || (count > 0 && take + frame > maxBytes)) break;
      take += frame;
      ++count;
    }
    const bool whole = head_ == 0 && take == block.size();
    if (whole) {
      bytes_ -= block.capacity();
      out.swap(block);  // the block is left with out's old buffer, empty
      bytes_ += block.capacity();
    } else {
      try {
        out.assign(block.begin() + static_cast<std::ptrdiff_t>(head_),
                   block.begin() + static_cast<std::ptrdiff_t>(head_ + take));
      } catch (const std::bad_alloc&) {
        return false;
      }
      head_ += take;
    }
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(count));
    bytes_ -= count * kFrameBookkeeping;
    if (whole || head_ == block.size()) PopBlock();
    return true;
  }

  // Forgets every frame and gives back all memory.
  void Clear() {
    std::deque<std::vector<char>>().swap(blocks_);
    std::deque<std::size_t>().swap(frames_);
    std::vector<char>().swap(spare_);
    head_ = 0;
    bytes_ = 0;
  }

  // Gives back the spare buffer when it is above `bytes` of capacity and
  // the queue is empty.
  void ShrinkIfAbove(std::size_t bytes) {
    if (frames_.empty() && spare_.capacity() > bytes) {
      bytes_ -= spare_.capacity();
      std::vector<char>().swap(spare_);
    }
  }

 private:
  // Where the next frame goes: into the last block, or a new one begun on
  // the spare buffer; and that block's capacity before and after.
  struct Placement {
    bool newBlock;
    std::size_t capacityBefore;
    std::size_t capacityAfter;
  };

  Placement Place(std::size_t frame) const {
    if (!blocks_.empty() && blocks_.back().size() + frame <= kBlockBytes) {
      const std::vector<char>& last = blocks_.back();
      const std::size_t needed = last.size() + frame;
      std::size_t capacity = last.capacity();
      if (needed > capacity) {
        capacity = 2 * capacity < kBlockBytes ? 2 * capacity : kBlockBytes;
        if (capacity < needed) capacity = needed;
      }
      return {false, last.capacity(), capacity};
    }
    const std::size_t spare = spare_.capacity();
    if (spare >= frame) return {true, spare, spare};
    return {true, spare, blocks_.empty() ? frame : kBlockBytes};
  }

  // Drops the first block, keeping the larger of its buffer and the spare
  // as the spare.
  void PopBlock() {
    std::vector<char>& block = blocks_.front();
    block.clear();
    if (block.capacity() <= kBlockBytes && block.capacity() > spare_.capacity()) spare_.swap(block);
    bytes_ -= block.capacity();  // the buffer that goes
    blocks_.pop_front();
    head_ = 0;
  }

  std::deque<std::vector<char>> blocks_;
  std::size_t head_ = 0;            // start of the oldest frame in the first block
  std::deque<std::size_t> frames_;  // size of every frame, oldest first
  std::vector<char> spare_;         // an emptied block's buffer, for the next one
  std::size_t bytes_ = 0;           // see Bytes()
};

}  // namespace NetServer
