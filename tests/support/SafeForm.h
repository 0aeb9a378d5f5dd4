// The log's safe form read back, and what every logged line must be, for
// the tests: written apart from the library's own code, from the rule.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// The length of the strict UTF-8 sequence at text[i] and its code point; 0
// when the byte there starts none.
inline std::size_t DecodeUtf8(const std::string& text, std::size_t i, std::uint32_t& point) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, min = 0x80, point = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, min = 0x800, point = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, min = 0x10000, point = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    point = point << 6 | (c & 0x3f);
  }
  if (point < min || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return length;
}

inline std::string EncodeUtf8(std::uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xc0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3f));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xe0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (point & 0x3f));
  }
  return out;
}

// The bytes a safe form stands for: \\ a backslash, \xNN one byte, \u{X}
// the UTF-8 of code point X. `ok` turns false at anything else after a
// backslash.
inline std::string ReadBack(const std::string& form, bool& ok) {
  ok = true;
  std::string bytes;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '\\') {
      bytes += form[i];
    } else if (form.compare(i, 2, "\\\\") == 0) {
      bytes += '\\';
      i += 1;
    } else if (form.compare(i, 2, "\\x") == 0 && i + 4 <= form.size()) {
      bytes += static_cast<char>(std::stoul(form.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else if (form.compare(i, 3, "\\u{") == 0 && form.find('}', i) != std::string::npos) {
      const std::size_t end = form.find('}', i);
      bytes += EncodeUtf8(static_cast<std::uint32_t>(std::stoul(form.substr(i + 3, end - i - 3), nullptr, 16)));
      i = end;
    } else {
      ok = false;
      return bytes;
    }
  }
  return bytes;
}

// Code points no log line shows raw: controls, separators and the
// invisible and format characters (Unicode category Cf).
inline bool Hidden(std::uint32_t point) {
  static const std::uint32_t ranges[][2] = {
      {0x0, 0x1f},        {0x7f, 0x9f},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},
      {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},
      {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
      {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
  };
  for (const auto& r : ranges) {
    if (point >= r[0] && point <= r[1]) return true;
  }
  return false;
}

// "" when `line` (without its line end) is valid UTF-8 and shows no hidden
// code point; else what is wrong and where.
inline std::string LineFault(const std::string& line) {
  for (std::size_t i = 0; i < line.size();) {
    std::uint32_t point = static_cast<unsigned char>(line[i]);
    const std::size_t length = point < 0x80 ? 1 : DecodeUtf8(line, i, point);
    if (length == 0) return "not UTF-8 at byte " + std::to_string(i);
    if (Hidden(point)) return "code point " + std::to_string(point) + " at byte " + std::to_string(i);
    i += length;
  }
  return std::string();
}

}  // namespace testing_support
