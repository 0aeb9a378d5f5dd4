// Log messages waiting for the writer, stored back to back in one buffer
// that keeps its capacity between batches, so that queuing a message costs
// its formatting (or one copy of its text) straight into the buffer and,
// once warmed up, neither an allocation nor a fresh page. Each message keeps
// its level and the clock reading its line shows; the writer formats the
// lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace NetServer {

class LineBatch {
 public:
  using Clock = std::chrono::system_clock;

  // The longest text one message may have.
  static constexpr std::size_t kMaxText = UINT32_MAX;

  // The bytes one message of `size` text bytes adds to Bytes().
  static constexpr std::size_t Cost(std::size_t size) { return size + sizeof(Entry); }

  // Room for at least `size` more text bytes and a terminating zero after
  // them, at the end of the texts; returns where the next message's text
  // goes. Valid until the next call that changes the batch. Bytes() plus
  // the message must stay within `limit`: past a small size a buffer that
  // must grow is made `limit` bytes (and a little more) at once, since the
  // system gives it memory only as it is written, where doubling would hold
  // the old and the new buffer at once and up to twice what is needed. Not
  // thread safe: the owner locks.
  char* Tail(std::size_t size, std::size_t limit) {
    if (used_ + size + 1 > capacity_) Grow(used_ + size + 1, limit);
    return texts_.get() + used_;
  }

  // Room left at Tail() without growing, terminating zero included.
  std::size_t TailRoom() const { return capacity_ - used_; }

  // Adds the message whose `size` (at most kMaxText) text bytes were
  // written at Tail(), taken at `time`.
  void Commit(int level, Clock::time_point time, std::size_t size, std::size_t limit) {
    if (entries_.size() == entries_.capacity() && entries_.capacity() * sizeof(Entry) >= kKeptBytes) {
      entries_.reserve(limit / sizeof(Entry));
    }
    entries_.push_back(Entry{time.time_since_epoch().count(), static_cast<std::uint32_t>(size), level});
    used_ += size;
  }

  // Appends one message, a copy of `size` bytes at `text`; see Tail.
  void Add(int level, Clock::time_point time, const char* text, std::size_t size, std::size_t limit) {
    if (size > 0) std::memcpy(Tail(size, limit), text, size);
    Commit(level, time, size, limit);
  }

  // The bytes the messages take: their texts and a record each.
  std::size_t Bytes() const { return used_ + entries_.size() * sizeof(Entry); }

  // Calls f(level, time, text, size) for every message, in the order added.
  template <class F>
  void ForEach(F&& f) const {
    std::size_t at = 0;
    for (const Entry& e : entries_) {
      f(e.level, Clock::time_point(Clock::duration(e.time)), texts_.get() + at, std::size_t{e.size});
      at += e.size;
    }
  }

  // Forgets every message and keeps the buffers for the next batch. Buffers
  // that a burst grew past a small size are given back once a batch uses
  // little of them, so an idle logger keeps only a small one, while a busy
  // one reuses its warm pages batch after batch.
  void Clear() {
    if (capacity_ > kKeptBytes && used_ < capacity_ / 8) {
      texts_.reset();
      capacity_ = 0;
      std::vector<Entry>().swap(entries_);
    } else {
      entries_.clear();
    }
    used_ = 0;
  }

  void Swap(LineBatch& other) {
    texts_.swap(other.texts_);
    std::swap(capacity_, other.capacity_);
    std::swap(used_, other.used_);
    entries_.swap(other.entries_);
  }

 private:
  static constexpr std::size_t kKeptBytes = 1024 * 1024;
  static constexpr std::size_t kFirstBytes = 16 * 1024;
  // Beyond `limit`: room to format a line into while the batch is full,
  // without growing (and copying) the buffer once more for it.
  static constexpr std::size_t kSpareBytes = 64 * 1024;

  // 16 bytes on 32- and 64-bit systems alike.
  struct Entry {
    Clock::rep time;
    std::uint32_t size;
    int level;
  };
  static_assert(sizeof(Entry) == 16, "a message's record takes 16 bytes");

  void Grow(std::size_t needed, std::size_t limit) {
    std::size_t next = capacity_ < kFirstBytes ? kFirstBytes : capacity_ * 2;
    if (next > kKeptBytes) next = limit + kSpareBytes;
    if (next < needed) next = needed;
    std::unique_ptr<char[]> grown(new char[next]);  // not zeroed: only written pages take memory
    if (used_ > 0) std::memcpy(grown.get(), texts_.get(), used_);
    texts_ = std::move(grown);
    capacity_ = next;
  }

  std::unique_ptr<char[]> texts_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace NetServer
