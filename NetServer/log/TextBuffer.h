// Bytes appended at the end and written out from the front, growing
// without filling the new room first: the log's lines are formatted
// straight into room that Extend hands out, so no byte is written twice.
// The names follow std::string's, for the few operations the log uses.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace NetServer {

class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  const char* data() const { return bytes_.get(); }
  char* data() { return bytes_.get(); }

  // Room for `count` more bytes at the end, counted in size() at once,
  // their contents unset; returns where they start. Valid until the next
  // call that changes the buffer. resize() gives back what was not used.
  char* Extend(std::size_t count) {
    if (count > capacity_ - size_) Grow(size_ + count);
    char* const at = bytes_.get() + size_;
    size_ += count;
    return at;
  }

  // Keeps the first `count` bytes (at most size()).
  void resize(std::size_t count) { size_ = count < size_ ? count : size_; }

  void clear() { size_ = 0; }

  // Gives the memory back.
  void Release() {
    bytes_.reset();
    size_ = 0;
    capacity_ = 0;
  }

  TextBuffer& append(const char* text, std::size_t count) {
    if (count > 0) std::memcpy(Extend(count), text, count);
    return *this;
  }
  TextBuffer& operator+=(const std::string& text) { return append(text.data(), text.size()); }
  TextBuffer& operator+=(const char* text) { return append(text, std::strlen(text)); }

  // The bytes from `at` on, as a string.
  std::string substr(std::size_t at) const { return std::string(bytes_.get() + at, size_ - at); }

  // Puts `text` before the byte at `at`.
  void insert(std::size_t at, const std::string& text) {
    Extend(text.size());
    std::memmove(bytes_.get() + at + text.size(), bytes_.get() + at, size_ - text.size() - at);
    std::memcpy(bytes_.get() + at, text.data(), text.size());
  }

  // Removes `count` bytes from `at` on.
  void erase(std::size_t at, std::size_t count) {
    std::memmove(bytes_.get() + at, bytes_.get() + at + count, size_ - at - count);
    size_ -= count;
  }

 private:
  void Grow(std::size_t needed) {
    std::size_t next = capacity_ < 256 ? 256 : capacity_ * 2;
    if (next < needed) next = needed;
    std::unique_ptr<char[]> grown(new char[next]);  // not zeroed
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = next;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace NetServer
