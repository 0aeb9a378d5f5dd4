#include "NetServer/log/LogEscape.h"

#include <cstdint>
#include <cstring>

namespace NetServer {

namespace {

constexpr bool Changed(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

// Every byte's safe form, padded to four bytes, and its length: the escape
// loop stores four bytes per input byte and moves on by the length, with no
// branch on the byte.
struct Forms {
  char form[256][4];
  unsigned char size[256];
};

constexpr Forms MakeForms() {
  constexpr char kHex[] = "0123456789ABCDEF";
  Forms forms{};
  for (int c = 0; c < 256; ++c) {
    char* f = forms.form[c];
    if (c == '\\') {
      f[0] = '\\';
      f[1] = '\\';
      forms.size[c] = 2;
    } else if (Changed(static_cast<unsigned char>(c))) {
      f[0] = '\\';
      f[1] = 'x';
      f[2] = kHex[c >> 4];
      f[3] = kHex[c & 0xf];
      forms.size[c] = 4;
    } else {
      f[0] = static_cast<char>(c);
      forms.size[c] = 1;
    }
  }
  return forms;
}

constexpr Forms kForms = MakeForms();

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether one of the eight bytes of `x` is below `n` (n <= 128).
constexpr bool AnyBelow(std::uint64_t x, unsigned n) { return ((x - kOnes * n) & ~x & kHighs) != 0; }

bool AnyChanged(std::uint64_t x) {
  return AnyBelow(x, 0x20) || AnyBelow(x ^ (kOnes * 0x7f), 1) || AnyBelow(x ^ (kOnes * '\\'), 1);
}

// Stores the safe form of `c` at `at`, four bytes whatever its length, and
// returns the end of the form.
char* Put(char* at, unsigned char c) {
  std::memcpy(at, kForms.form[c], 4);
  return at + kForms.size[c];
}

}  // namespace

std::size_t LogEscape::FirstChanged(const char* text, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if (AnyChanged(word)) break;
  }
  for (; i < size; ++i) {
    if (Changed(static_cast<unsigned char>(text[i]))) return i;
  }
  return size;
}

std::size_t LogEscape::Write(char* out, const char* text, std::size_t size) {
  char* at = out;
  std::size_t i = 0;
  // At most 4 bytes out per byte in: `at` stays within 4 * i of `out`, so
  // every store below lands within MaxSize(size).
  while (i + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if (!AnyChanged(word)) {
      std::memcpy(at, &word, sizeof word);
      at += sizeof word;
      i += sizeof word;
      continue;
    }
    for (const std::size_t end = i + 8; i < end; ++i) at = Put(at, static_cast<unsigned char>(text[i]));
  }
  for (; i < size; ++i) at = Put(at, static_cast<unsigned char>(text[i]));
  return static_cast<std::size_t>(at - out);
}

}  // namespace NetServer
