// Received messages waiting for the dispatch thread: their bodies back to
// back in one buffer that keeps its capacity, each followed by a zero byte
// (so a body can be read as text), with the sender's IP text beside it.
// Queuing a message costs a copy of its body and, once warmed up, no
// allocation (IPv4 texts fit a string's inline storage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NetServer {

class InboxBatch {
 public:
  // Appends a copy of one message. Not thread safe: the owner locks.
  void Add(const std::string& ip, const char* body, std::uint32_t length) {
    const std::size_t at = bytes_.size();
    bytes_.append(body, length);
    bytes_.push_back('\0');
    entries_.push_back(Entry{ip, at, length});
  }

  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }

  // The i-th message: sender, body (never null, zero after the body) and
  // length. Valid until the next Add, Clear or Swap.
  const std::string& Ip(std::size_t i) const { return entries_[i].ip; }
  const char* Data(std::size_t i) const { return bytes_.data() + entries_[i].offset; }
  int Length(std::size_t i) const { return static_cast<int>(entries_[i].length); }

  // Forgets every message. A buffer grown by a burst is given back once a
  // batch uses little of it (a busy server keeps it rather than growing it
  // again for every batch).
  void Clear() {
    if (bytes_.capacity() > kKeptBytes && bytes_.size() < bytes_.capacity() / 8) {
      std::string().swap(bytes_);
      std::vector<Entry>().swap(entries_);
    } else {
      bytes_.clear();
      entries_.clear();
    }
  }

  void Swap(InboxBatch& other) {
    bytes_.swap(other.bytes_);
    entries_.swap(other.entries_);
  }

 private:
  static constexpr std::size_t kKeptBytes = 1024 * 1024;

  struct Entry {
    std::string ip;
    std::size_t offset;
    std::uint32_t length;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace NetServer
