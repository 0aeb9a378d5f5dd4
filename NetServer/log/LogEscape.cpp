#include "NetServer/log/LogEscape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace NetServer {

namespace {

constexpr bool Changed(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

// The safe form of every byte on its own, padded to four bytes, and its
// length: the loop stores four bytes per byte and moves on by the length,
// with no branch on the byte. For the bytes from 0x80 on this is the form
// of a byte that is no part of a valid sequence (\xNN); only those that may
// start one (LeadRule) need a look at what follows.
struct Forms {
  char form[256][4];
  unsigned char size[256];
};

constexpr char kHex[] = "0123456789ABCDEF";

constexpr Forms MakeForms() {
  Forms forms{};
  for (int c = 0; c < 256; ++c) {
    char* f = forms.form[c];
    if (c == '\\') {
      f[0] = '\\';
      f[1] = '\\';
      forms.size[c] = 2;
    } else if (c >= 0x80 || Changed(static_cast<unsigned char>(c))) {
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

// Whether one of the eight bytes is not plain ASCII that stays as it is.
bool AnyChanged(std::uint64_t x) {
  return (x & kHighs) != 0 || AnyBelow(x, 0x20) || AnyBelow(x ^ (kOnes * 0x7f), 1) || AnyBelow(x ^ (kOnes * '\\'), 1);
}

constexpr bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// What a byte says of the sequence it may start: its length (0: it starts
// none, it is one byte of its own) and the range of the byte after it,
// which also rules out the overlong forms, the surrogates and everything
// above U+10FFFF. The bytes after that must be continuation bytes.
struct LeadRule {
  unsigned char length, low, high;
};

constexpr LeadRule RuleOf(int c) {
  if (c >= 0xc2 && c <= 0xdf) return LeadRule{2, 0x80, 0xbf};
  if (c == 0xe0) return LeadRule{3, 0xa0, 0xbf};
  if (c == 0xed) return LeadRule{3, 0x80, 0x9f};
  if (c >= 0xe1 && c <= 0xef) return LeadRule{3, 0x80, 0xbf};
  if (c == 0xf0) return LeadRule{4, 0x90, 0xbf};
  if (c == 0xf4) return LeadRule{4, 0x80, 0x8f};
  if (c >= 0xf1 && c <= 0xf3) return LeadRule{4, 0x80, 0xbf};
  return LeadRule{0, 0, 0};
}

struct LeadRules {
  LeadRule rule[256];
};

constexpr LeadRules MakeLeadRules() {
  LeadRules rules{};
  for (int c = 0; c < 256; ++c) rules.rule[c] = RuleOf(c);
  return rules;
}

constexpr LeadRules kLeadRules = MakeLeadRules();

// The length of the valid UTF-8 sequence that starts with the byte 0x80 or
// above at `p` (`left` bytes there), and its code point; 0 when that byte
// starts none.
std::size_t Sequence(const unsigned char* p, std::size_t left, std::uint32_t& point) {
  const unsigned char lead = p[0];
  if (lead >= 0xc2 && lead <= 0xdf) {
    if (left < 2 || !Continuation(p[1])) return 0;
    point = (lead & 0x1fu) << 6 | (p[1] & 0x3fu);
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (left < 3 || !Continuation(p[1]) || !Continuation(p[2])) return 0;
    if (lead == 0xe0 && p[1] < 0xa0) return 0;  // overlong
    if (lead == 0xed && p[1] > 0x9f) return 0;  // surrogate
    point = (lead & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (left < 4 || !Continuation(p[1]) || !Continuation(p[2]) || !Continuation(p[3])) return 0;
    if (lead == 0xf0 && p[1] < 0x90) return 0;  // overlong
    if (lead == 0xf4 && p[1] > 0x8f) return 0;  // above U+10FFFF
    point = (lead & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu);
    return 4;
  }
  return 0;  // a continuation byte, C0, C1 or F5-FF
}

// Code points that are valid but shown escaped, as closed ranges in order:
// the C1 controls, the line and paragraph separators and every invisible
// or format character (Unicode general category Cf: the soft hyphen, the
// zero-width characters, the bidirectional controls, the byte order mark,
// the interlinear annotation and tag characters, ...).
struct Range {
  std::uint32_t first, last;
};

constexpr Range kHidden[] = {
    {0x80, 0x9f},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
    {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},
    {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

constexpr const Range* kHiddenEnd = kHidden + sizeof kHidden / sizeof kHidden[0];

// Which code points below U+0800 (those of one and two bytes) are hidden,
// and which blocks of 256 below U+10000 hold any hidden one: most text is
// told with one look, without a search.
struct HiddenMaps {
  std::uint64_t below800[0x800 / 64];
  std::uint64_t blocks[256 / 64];
};

constexpr HiddenMaps MakeHiddenMaps() {
  HiddenMaps maps{};
  for (const Range* r = kHidden; r != kHiddenEnd; ++r) {
    for (std::uint32_t point = r->first; point <= r->last && point < 0x10000; ++point) {
      if (point < 0x800) maps.below800[point / 64] |= std::uint64_t{1} << (point % 64);
      maps.blocks[point >> 14] |= std::uint64_t{1} << ((point >> 8) % 64);
    }
  }
  return maps;
}

constexpr HiddenMaps kHiddenMaps = MakeHiddenMaps();

bool Hidden(std::uint32_t point) {
  if (point < 0x800) return (kHiddenMaps.below800[point / 64] >> (point % 64) & 1) != 0;
  if (point < 0x10000 && (kHiddenMaps.blocks[point >> 14] >> ((point >> 8) % 64) & 1) == 0) return false;
  // The last range that starts at or below `point`.
  const Range* after =
      std::upper_bound(kHidden, kHiddenEnd, point, [](std::uint32_t p, const Range& r) { return p < r.first; });
  return after != kHidden && point <= (after - 1)->last;
}

// The common case of text in most scripts: a valid two-byte sequence
// (U+00A0-U+07FF) that is shown as it is.
inline bool TwoBytesShown(const unsigned char* p, std::size_t left) {
  const unsigned char lead = p[0];
  if (lead < 0xc2 || lead > 0xdf || left < 2 || !Continuation(p[1])) return false;
  return !Hidden((lead & 0x1fu) << 6 | (p[1] & 0x3fu));
}

// \u{X}: at most 8 bytes for a code point below U+10000, from a sequence of
// at least 2, and 9 for one above, from a sequence of 4: so within four
// output bytes per input byte.
char* PutPoint(char* at, std::uint32_t point) {
  *at++ = '\\';
  *at++ = 'u';
  *at++ = '{';
  int shift = 20;
  while (shift > 0 && (point >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *at++ = kHex[(point >> shift) & 0xf];
  *at++ = '}';
  return at;
}

}  // namespace

std::size_t LogEscape::FirstChanged(const char* text, std::size_t size) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text + i, sizeof word);
      if (!AnyChanged(word)) {
        i += 8;
        continue;
      }
    }
    // Byte by byte up to the next step (a sequence may reach past it).
    for (const std::size_t end = i + 8 < size ? i + 8 : size; i < end;) {
      const unsigned char c = bytes[i];
      if (c < 0x80) {
        if (Changed(c)) return i;
        ++i;
        continue;
      }
      if (TwoBytesShown(bytes + i, size - i)) {
        i += 2;
        continue;
      }
      std::uint32_t point = 0;
      const std::size_t length = Sequence(bytes + i, size - i, point);
      if (length == 0 || Hidden(point)) return i;
      i += length;
    }
  }
  return size;
}

namespace {

// The safe form of what starts at p[0], with p[1..3] readable (bytes past
// the text read as zeros, which continue no sequence): stores it at `at`
// and moves `at` and `i` past it. Whether a valid sequence starts there
// is told from tables without a branch on the byte; only a valid sequence
// branches off. A byte that starts none (ASCII, a stray byte, a sequence
// cut short: most bytes of binary text) stores its form from kForms, so
// the loop moves on by one byte on the path the processor predicts.
#if defined(__GNUC__)
#define NETSERVER_ESCAPE_INLINE __attribute__((always_inline)) inline
#else
#define NETSERVER_ESCAPE_INLINE inline
#endif

// Inlined into both loops of Write: a call per byte would cost more than the step.
NETSERVER_ESCAPE_INLINE char* Step(const unsigned char* p, char* at, std::size_t& i) {
  const unsigned char c = p[0];
  // One test, one branch: a byte from C2 to F4 (that may lead) followed
  // by a continuation byte; about one byte in twenty of binary text.
  const unsigned mayLead = static_cast<unsigned>(c - 0xc2u) <= 0xf4u - 0xc2u;
  const unsigned continued = static_cast<unsigned>(p[1] ^ 0x80u) < 0x40u;
  if ((mayLead & continued) != 0) {
    const LeadRule rule = kLeadRules.rule[c];
    const unsigned b1 = p[1], b2 = p[2], b3 = p[3];
    const bool valid = (b1 >= rule.low) & (b1 <= rule.high) & ((rule.length < 3) | ((b2 & 0xc0u) == 0x80u)) &
                       ((rule.length < 4) | ((b3 & 0xc0u) == 0x80u));
    if (valid) {
      std::uint32_t point;
      bool hidden;
      if (rule.length == 2) {
        point = (c & 0x1fu) << 6 | (b1 & 0x3fu);
        hidden = (kHiddenMaps.below800[point / 64] >> (point % 64) & 1) != 0;
      } else {
        point = rule.length == 3 ? (c & 0x0fu) << 12 | (b1 & 0x3fu) << 6 | (b2 & 0x3fu)
                                 : (c & 0x07u) << 18 | (b1 & 0x3fu) << 12 | (b2 & 0x3fu) << 6 | (b3 & 0x3fu);
        hidden = Hidden(point);
      }
      i += rule.length;
      if (hidden) return PutPoint(at, point);
      std::memcpy(at, p, 4);  // the sequence as it is; past its end is overwritten next
      return at + rule.length;
    }
  }
  std::memcpy(at, kForms.form[c], 4);
  ++i;
  return at + kForms.size[c];
}

// Bytes handled one at a time after a word of eight that is not all plain,
// before the next such word is tried: binary text then pays one word test
// per this many bytes.
constexpr std::size_t kByteRun = 8;

}  // namespace

std::size_t LogEscape::Write(char* out, const char* text, std::size_t size) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text);
  char* at = out;
  std::size_t i = 0;
  // At most 4 bytes out per byte in, and every store is of 4 bytes at
  // most 4 * i from `out` (a sequence's form stays within its own bytes'
  // share), so every store lands within MaxSize(size). A run of steps
  // ends at most 3 bytes past its end, and reads 3 bytes past that: the
  // main loop keeps kTail bytes to spare.
  constexpr std::size_t kTail = kByteRun + 8;
  while (i + kTail <= size) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if (!AnyChanged(word)) {
      std::memcpy(at, &word, sizeof word);
      at += sizeof word;
      i += sizeof word;
      continue;
    }
    for (const std::size_t end = i + kByteRun; i < end;) at = Step(bytes + i, at, i);
  }
  if (i < size) {
    // The last bytes, from a copy with zeros after them.
    unsigned char last[kTail + 4] = {};
    const std::size_t left = size - i;
    std::memcpy(last, bytes + i, left);
    std::size_t j = 0;
    while (j < left) at = Step(last + j, at, j);
  }
  return static_cast<std::size_t>(at - out);
}

bool LogEscape::IsUtf8(const char* text, std::size_t size) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < size) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t point = 0;
    const std::size_t length = Sequence(bytes + i, size - i, point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace NetServer
