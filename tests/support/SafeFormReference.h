// A reference of the log's safe form for comparing LogEscape with: the same
// rules, one byte at a time, with nothing but a plain search for the hidden
// code points and no word-at-a-time or table shortcut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {
namespace reference {

inline bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the valid sequence at p (`left` bytes there) and its code
// point; 0 when the byte there starts none.
inline std::size_t Sequence(const unsigned char* p, std::size_t left, std::uint32_t& point) {
  const unsigned char lead = p[0];
  if (lead >= 0xc2 && lead <= 0xdf) {
    if (left < 2 || !Continuation(p[1])) return 0;
    point = (lead & 0x1fu) << 6 | (p[1] & 0x3fu);
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (left < 3 || !Continuation(p[1]) || !Continuation(p[2])) return 0;
    if (lead == 0xe0 && p[1] < 0xa0) return 0;
    if (lead == 0xed && p[1] > 0x9f) return 0;
    point = (lead & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (left < 4 || !Continuation(p[1]) || !Continuation(p[2]) || !Continuation(p[3])) return 0;
    if (lead == 0xf0 && p[1] < 0x90) return 0;
    if (lead == 0xf4 && p[1] > 0x8f) return 0;
    point = (lead & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu);
    return 4;
  }
  return 0;
}

// The valid code points shown escaped.
inline bool Hidden(std::uint32_t point) {
  static const std::uint32_t kRanges[][2] = {
      {0x80, 0x9f},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
      {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},
      {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
      {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
  };
  for (const auto& r : kRanges) {
    if (point >= r[0] && point <= r[1]) return true;
  }
  return false;
}

inline void PutByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  if (c == '\\') {
    out += "\\\\";
  } else if (c < 0x20 || c >= 0x7f) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

inline void PutPoint(std::string& out, std::uint32_t point) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && (point >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xf];
  out += '}';
}

// The safe form of `text`.
inline std::string Escape(const std::string& text) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t point = 0;
    const std::size_t length = bytes[i] >= 0x80 ? Sequence(bytes + i, text.size() - i, point) : 0;
    if (length == 0) {
      PutByte(out, bytes[i]);
      ++i;
    } else if (Hidden(point)) {
      PutPoint(out, point);
      i += length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// The offset of the first byte the safe form changes; the size when none.
inline std::size_t FirstChanged(const std::string& text) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f || c == '\\') return i;
      ++i;
      continue;
    }
    std::uint32_t point = 0;
    const std::size_t length = Sequence(bytes + i, text.size() - i, point);
    if (length == 0 || Hidden(point)) return i;
    i += length;
  }
  return text.size();
}

}  // namespace reference
}  // namespace testing_support
