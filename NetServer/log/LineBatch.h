// Log messages waiting for the writer, stored back to back in one buffer
// that keeps its capacity between batches, so that queuing a message costs a
// copy of its text and, once warmed up, no allocation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace NetServer {

class LineBatch {
 public:
  // The bytes one message of `size` text bytes adds to Bytes().
  static constexpr std::size_t Cost(std::size_t size) { return size + sizeof(Entry); }

  // Appends one message; Bytes() must stay within `limit`. Past a small
  // size a buffer that must grow is made `limit` bytes at once: the system
  // gives it memory only as it is written, so the batch takes about
  // Bytes(), where doubling would hold the old and the new buffer at once
  // and up to twice what it needs. Not thread safe: the owner locks.
  void Add(int level, const char* text, std::size_t size, std::size_t limit) {
    if (texts_.size() + size > texts_.capacity() && texts_.capacity() >= kKeptBytes) texts_.reserve(limit);
    if (entries_.size() == entries_.capacity() && entries_.capacity() * sizeof(Entry) >= kKeptBytes) {
      entries_.reserve(limit / sizeof(Entry));
    }
    texts_.append(text, size);
    entries_.push_back(Entry{level, size});
  }

  bool Empty() const { return entries_.empty(); }

  // The bytes the messages take: their texts and a record each.
  std::size_t Bytes() const { return texts_.size() + entries_.size() * sizeof(Entry); }

  // Calls f(level, text, size) for every message, in the order added.
  template <class F>
  void ForEach(F&& f) const {
    std::size_t at = 0;
    for (const Entry& e : entries_) {
      f(e.level, texts_.data() + at, e.size);
      at += e.size;
    }
  }

  // Forgets every message. A buffer grown by a burst is given back, so an
  // idle logger keeps only a small one.
  void Clear() {
    if (texts_.capacity() > kKeptBytes) {
      std::string().swap(texts_);
      std::vector<Entry>().swap(entries_);
    } else {
      texts_.clear();
      entries_.clear();
    }
  }

  void Swap(LineBatch& other) {
    texts_.swap(other.texts_);
    entries_.swap(other.entries_);
  }

 private:
  static constexpr std::size_t kKeptBytes = 1024 * 1024;

  struct Entry {
    int level;
    std::size_t size;
  };
  std::string texts_;
  std::vector<Entry> entries_;
};

}  // namespace NetServer
