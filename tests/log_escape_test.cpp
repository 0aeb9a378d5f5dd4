// The safe form of message text: what peers' bytes become in a log line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "NetServer/log/LogEscape.h"
#include "support/SafeForm.h"
#include "support/SafeFormReference.h"

namespace {

using NetServer::LogEscape;

// Gives Write a buffer of MaxSize bytes, the longest form a text of that size can take, then cuts
// it to the length Write returns. The cut matters because bytes after the form are not part of it.
std::string Escaped(const std::string& text) {
  std::string out(LogEscape::MaxSize(text.size()), '\0');
  out.resize(LogEscape::Write(&out[0], text.data(), text.size()));
  return out;
}

// The tests' own answer to what IsUtf8 should return, built on the support decoder so that the two
// can disagree. Walks the text one sequence at a time; a decoded length of 0 marks a malformed or
// cut sequence. Empty text counts as valid.
bool ValidUtf8(const std::string& text) {
  std::uint32_t point = 0;
  for (std::size_t i = 0; i < text.size();) {
    // ASCII bytes step by one without the decoder. The cast is needed where char is signed: 0x9B
    // would be negative there, compare below 0x80 and pass for ASCII.
    const std::size_t length =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : testing_support::DecodeUtf8(text, i, point);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// One text as a peer sends it and the exact form expected in the log; `what` names the case in a
// failure.
struct Case {
  const char* what;
  std::string body;
  std::string logged;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"plain ASCII", "GET /index {}%s ~", "GET /index {}%s ~"},
      {"C0 controls, DEL, backslash", std::string("a\r\nb\0\x1b[2J\x7f\\", 11), "a\\x0D\\x0Ab\\x00\\x1B[2J\\x7F\\\\"},
      {"other scripts", "\xd0\x9f\xd1\x80\xd0\xb8 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xc2\xa0\xc2\xa9",
       "\xd0\x9f\xd1\x80\xd0\xb8 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xc2\xa0\xc2\xa9"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"C1 raw",
       "\x9b"
       "31m\x85\x80\x9f",
       "\\x9B31m\\x85\\x80\\x9F"},
      {"C1 as UTF-8",
       "\xc2\x9b"
       "2J\xc2\x80\xc2\x9f",
       "\\u{9B}2J\\u{80}\\u{9F}"},
      {"next line U+0085",
       "a\xc2\x85"
       "b",
       "a\\u{85}b"},
      {"separators U+2028 U+2029",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u{2028}b\\u{2029}"},
      {"beside the separators", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0"},
      {"bidi embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}"},
      {"bidi isolates and marks", "\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\u{2066}\\u{2069}\\u{200E}\\u{200F}\\u{61C}"},
      {"lone continuation bytes",
       "a\x80"
       "b\xbf",
       "a\\x80b\\xBF"},
      {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
       "\\xC0\\xAF\\xC1\\xBF\\xE0\\x80\\xAF\\xF0\\x80\\x80\\xAF"},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xED\\xA0\\x80\\xED\\xBF\\xBF"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80\xff\xfe",
       "\\xF4\\x90\\x80\\x80\\xF5\\x80\\x80\\x80\\xFF\\xFE"},
      {"cut short at the end", "ok\xe6\x97", "ok\\xE6\\x97"},
      {"cut short before ASCII", "\xe6\x97x\xf0\x9f\x98y", "\\xE6\\x97x\\xF0\\x9F\\x98y"},
      {"a lead byte before a valid sequence", "\xe6\xd0\x9f", "\\xE6\xd0\x9f"},
      {"forged log line after U+2028, past the eight-byte steps",
       "ordinary text\xe2\x80\xa8[2024-05-01 09:30:00.042] [netcommlog] [debug] DisConn:1.2.3.4",
       "ordinary text\\u{2028}[2024-05-01 09:30:00.042] [netcommlog] [debug] DisConn:1.2.3.4"},
  };
  return cases;
}

TEST(LogEscape, PeerBodiesAgainstTheirSafeForm) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::string form = Escaped(c.body);
    EXPECT_EQ(form, c.logged);
    EXPECT_EQ(testing_support::LineFault(form), "");
    bool ok = false;
    // Turning the form back into the original bytes shows that escaping loses nothing and that no
    // two of these bodies could share a form.
    EXPECT_EQ(testing_support::ReadBack(form, ok), c.body);
    EXPECT_TRUE(ok);
    // The scan that lets unchanged text through as it is stops where the
    // form first differs.
    std::size_t same = 0;
    while (same < c.body.size() && same < form.size() && c.body[same] == form[same]) ++same;
    // For "ok" followed by E6 97 the form continues with a backslash after "ok", so both sides
    // give 2. This comparison does not suit a body whose first escape is a backslash: the doubled
    // form starts with the same byte, and `same` would run past the place FirstChanged reports. In
    // the table the one backslash comes after a carriage return.
    EXPECT_EQ(LogEscape::FirstChanged(c.body.data(), c.body.size()), form == c.body ? c.body.size() : same);
    // Being valid UTF-8 and needing no escape are separate questions: C2 9B is well formed, yet it
    // is escaped.
    EXPECT_EQ(LogEscape::IsUtf8(c.body.data(), c.body.size()), ValidUtf8(c.body));
  }
}

// Each range of invisible and format characters at its ends, and the code
// points just outside them: those inside are shown as \u{X}, the others
// as they are.
TEST(LogEscape, FormatCharactersAtTheEdgesOfTheirRanges) {
  struct Point {
    std::uint32_t point;
    bool hidden;
  };
  const Point points[] = {
      {0x80, true},      {0x9f, true},     {0xa0, false},    {0xac, false},    {0xad, true},     {0xae, false},
      {0x5ff, false},    {0x600, true},    {0x605, true},    {0x606, false},   {0x61b, false},   {0x61c, true},
      {0x61d, false},    {0x6dc, false},   {0x6dd, true},    {0x6de, false},   {0x70e, false},   {0x70f, true},
      {0x710, false},    {0x88f, false},   {0x890, true},    {0x891, true},    {0x892, false},   {0x8e1, false},
      {0x8e2, true},     {0x8e3, false},   {0x180d, false},  {0x180e, true},   {0x180f, false},  {0x200a, false},
      {0x200b, true},    {0x200d, true},   {0x200f, true},   {0x2010, false},  {0x2027, false},  {0x2028, true},
      {0x202e, true},    {0x202f, false},  {0x205f, false},  {0x2060, true},   {0x2064, true},   {0x2065, false},
      {0x2066, true},    {0x206f, true},   {0x2070, false},  {0xfefe, false},  {0xfeff, true},   {0xff00, false},
      {0xfff8, false},   {0xfff9, true},   {0xfffb, true},   {0xfffc, false},  {0x110bc, false}, {0x110bd, true},
      {0x110be, false},  {0x110cc, false}, {0x110cd, true},  {0x110ce, false}, {0x1342f, false}, {0x13430, true},
      {0x1343f, true},   {0x13440, false}, {0x1bc9f, false}, {0x1bca0, true},  {0x1bca3, true},  {0x1bca4, false},
      {0x1d172, false},  {0x1d173, true},  {0x1d17a, true},  {0x1d17b, false}, {0xe0000, false}, {0xe0001, true},
      {0xe0002, false},  {0xe001f, false}, {0xe0020, true},  {0xe0041, true},  {0xe007f, true},  {0xe0080, false},
      {0x10ffff, false},
  };
  for (const Point& p : points) {
    // The letters on both sides show that the escape takes exactly the sequence and leaves its
    // neighbours alone; the leading x is also why the first change is expected at 1.
    const std::string text = "x" + testing_support::EncodeUtf8(p.point) + "y";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(p.point));
    SCOPED_TRACE(hex);
    EXPECT_EQ(Escaped(text), p.hidden ? "x\\u{" + std::string(hex) + "}y" : text);
    EXPECT_EQ(LogEscape::FirstChanged(text.data(), text.size()), p.hidden ? 1u : text.size());
  }
}

// Every one- and two-byte text and every three-byte text starting E0-EF or
// F0-F4 (a third byte and a fourth from a small set), each at every place
// of the eight-byte steps: the form is a clean line and reads back exactly.
TEST(LogEscape, EveryShortSequenceAtEveryOffsetIsCleanAndReadsBack) {
  std::vector<std::string> pieces;
  // All 256 single bytes and all 65536 pairs, including NUL, backslash and lead bytes with nothing
  // valid after them.
  for (int a = 0; a < 256; ++a) {
    pieces.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) pieces.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Ends and inner edges of the continuation range, then two bytes that cannot continue a
  // sequence, C0 and z. A8 and AE complete E2 80 to U+2028 and U+202E, which must be escaped.
  const char tails[] = {'\x80', '\x8f', '\x90', '\x9f', '\xa0', '\xa8', '\xae', '\xbf', '\xc0', 'z'};
  for (int a = 0xe0; a <= 0xf4; ++a) {
    // Every continuation byte is tried after every lead, so the second bytes that UTF-8 forbids
    // for some leads are covered too: E0 80 is overlong, ED A0 begins a surrogate and F4 90 lies
    // above U+10FFFF.
    for (int b = 0x80; b < 0xc0; ++b) {
      for (const char c : tails) {
        pieces.push_back({static_cast<char>(a), static_cast<char>(b), c});
        // For four-byte leads the piece above is a sequence cut short; this one adds the fourth
        // byte, with the third held at 80.
        if (a >= 0xf0) pieces.push_back({static_cast<char>(a), static_cast<char>(b), '\x80', c});
      }
    }
  }
  for (const std::string& piece : pieces) {
    // Counted from the start of the text, 0 and 8 begin a step, 7 puts the piece's first byte at
    // the end of one, and from 5 a three-byte piece just fits while a four-byte one crosses. The
    // nine letters after it leave room for another whole step.
    for (const std::size_t offset : {0u, 5u, 7u, 8u}) {
      const std::string text = std::string(offset, 'p') + piece + "qqqqqqqqq";
      const std::string form = Escaped(text);
      // ASSERT rather than EXPECT here, because with over 300,000 texts one broken rule could
      // otherwise print a flood of failures.
      ASSERT_EQ(testing_support::LineFault(form), "") << testing::PrintToString(text);
      bool ok = false;
      ASSERT_EQ(testing_support::ReadBack(form, ok), text) << testing::PrintToString(form);
      ASSERT_TRUE(ok);
      ASSERT_EQ(LogEscape::FirstChanged(text.data(), text.size()) == text.size(), form == text)
          << testing::PrintToString(text);
      ASSERT_EQ(LogEscape::IsUtf8(text.data(), text.size()), ValidUtf8(text)) << testing::PrintToString(text);
      // Text that needs no escape is left exactly as it is.
      ASSERT_EQ(form == text, testing_support::LineFault(text) == "" && text.find('\\') == std::string::npos)
          << testing::PrintToString(text);
    }
  }
}

// The form fits the room MaxSize promises, the worst inputs fill it, and
// Write touches no byte past that room (within it, past the form, it may
// leave scratch bytes).
TEST(LogEscape, TheFormFitsMaxSizeAndWritesNothingPastTheRoom) {
  // `formSize` is the exact length expected, worked out by hand from the notation and not taken
  // from MaxSize.
  struct Bound {
    const char* what;
    std::string text;
    std::size_t formSize;
  };
  std::string controls;
  for (int b = 0; b < 0x20; ++b) controls.push_back(static_cast<char>(b));
  std::string raw;
  // In rising order no lead byte is followed by a continuation byte: 80 to BF come first, and each
  // byte from C0 on is followed by a higher one. So all 128 are malformed alone and take four
  // characters each.
  for (int b = 0x80; b < 0x100; ++b) raw.push_back(static_cast<char>(b));
  const Bound bounds[] = {
      {"nothing", "", 0},
      {"every C0 control and DEL", controls + "\x7f", 4 * 33},
      {"every byte above 0x7F, alone", raw, 4 * 128},
      {"backslashes", std::string(9, '\\'), 18},
      {"C1 controls as UTF-8", "\xc2\x85\xc2\x9b\xc2\x80", 18},
      {"lone lead bytes", std::string(6, '\xc2'), 24},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa8\xe2\x80\xa9", 3 * 8},
      {"tag characters", "\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", 2 * 9},
      {"a newline after plain text", "line one\nline two", 20},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.what);
    const std::size_t room = LogEscape::MaxSize(b.text.size());
    // Eight marker bytes lie beyond the promised room; a store past it would change them.
    std::string out(room + 8, '#');
    const std::size_t written = LogEscape::Write(&out[0], b.text.data(), b.text.size());
    EXPECT_LE(written, room);
    EXPECT_EQ(written, b.formSize);
    EXPECT_EQ(out.substr(room), std::string(8, '#')) << "a byte written past the room";
    EXPECT_EQ(testing_support::LineFault(out.substr(0, written)), "");
  }
}

// FirstChanged finds the first byte to escape wherever it stands, before,
// inside or after an eight-byte step of plain ASCII.
TEST(LogEscape, FirstChangedFindsTheFirstEscapeAtEveryOffset) {
  // The NUL is built with a count because the literal "\0" would give an empty string.
  const std::string firsts[] = {"\n",           "\r",       std::string(1, '\0'), "\x7f", "\\", "\x80",
                                "\xe2\x80\xa8", "\xc2\x85", "\xf4\x90\x80\x80"};
  for (const std::string& first : firsts) {
    for (std::size_t at = 0; at <= 40; ++at) {
      // The newline after `first` is a second byte to escape, so a scan that misses the first one
      // reports a larger offset instead of passing by luck.
      const std::string text = std::string(at, 'p') + first + "\n" + std::string(20, 'q');
      ASSERT_EQ(LogEscape::FirstChanged(text.data(), text.size()), at) << testing::PrintToString(text);
    }
  }
  // 41 bytes are five whole steps and one byte left over; with nothing to escape the result is the
  // text's size.
  const std::string plain(41, 'p');
  EXPECT_EQ(LogEscape::FirstChanged(plain.data(), plain.size()), plain.size());
  // After 13 letters the two-byte character fills 13 and 14, and the three-byte one takes 15 to
  // 17, across the step boundary at 16.
  const std::string valid = std::string(13, 'p') + "\xd0\x9f\xe4\xbd\xa0\xf0\x9f\x98\x80" + std::string(11, 'p');
  EXPECT_EQ(LogEscape::FirstChanged(valid.data(), valid.size()), valid.size()) << "valid UTF-8 stays as it is";
}

// Random text of every kind a peer may send, against the reference: the
// same bytes out, the same first change, nothing stored past MaxSize.
// Fixed seeds, so a failure repeats; the failing text is printed.
TEST(LogEscape, RandomTextIsWrittenAsTheReferenceWritesIt) {
  // Code points around the edges that matter: the hidden ranges, the
  // surrogates, the ends of each sequence length.
  const std::uint32_t kEdges[] = {0x7f,    0x80,    0x9f,    0xa0,    0xad,    0x7ff,   0x800,   0x200b,
                                  0x2028,  0x202e,  0xd7ff,  0xe000,  0xfeff,  0xfffb,  0xffff,  0x10000,
                                  0x110bd, 0x1d17a, 0xe0001, 0xe0020, 0xe007f, 0xe0080, 0x10ffff};
  struct Kind {
    const char* what;
    int ascii, controls, utf8, edges, bytes;  // weights of each piece
  };
  const Kind kinds[] = {
      {"binary", 0, 0, 0, 0, 1},
      {"plain text with a few controls", 60, 1, 0, 0, 0},
      {"text of every script", 10, 1, 10, 2, 0},
      {"text with stray bytes", 10, 1, 10, 2, 3},
  };
  // One generator serves all kinds in turn, so adding a draw or a kind changes every text after
  // it. The sequence of mt19937 is fixed by the standard but that of discrete_distribution is not,
  // so another standard library may build other texts from this seed.
  std::mt19937 random(20270104);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::discrete_distribution<int> piece(
        {double(kind.ascii), double(kind.controls), double(kind.utf8), double(kind.edges), double(kind.bytes)});
    for (int round = 0; round < 4000; ++round) {
      // The first 3900 rounds give 0 to 79 bytes, the last 100 give 1000 to 4999.
      const std::size_t length = round < 3900 ? random() % 80 : 1000 + random() % 4000;
      std::string text;
      while (text.size() < length) {
        switch (piece(random)) {
          case 0:
            // Covers 0x20 to 0x7E, backslash included, so even the plain pieces sometimes need an
            // escape.
            text += static_cast<char>(0x20 + random() % 0x5f);
            break;
          case 1:
            // Half of these are C0 controls, a quarter DEL and a quarter backslashes.
            text += static_cast<char>(random() % 2 ? random() % 0x20 : (random() % 2 ? 0x7f : '\\'));
            break;
          case 2: {
            std::uint32_t point = random() % 0x110000;
            // Surrogates have no valid UTF-8 encoding, so they are moved down to D000 to D7FF:
            // 0xd800 becomes 0xd000.
            if (point >= 0xd800 && point <= 0xdfff) point -= 0x800;
            text += testing_support::EncodeUtf8(point);
            break;
          }
          case 3:
            // A uniform draw would seldom hit these points: only one in 17 falls below 0x10000 at
            // all.
            text += testing_support::EncodeUtf8(kEdges[random() % (sizeof kEdges / sizeof kEdges[0])]);
            break;
          default:
            text += static_cast<char>(random() % 256);
            break;
        }
      }
      // Cut anywhere, also inside a sequence.
      text.resize(length);
      const std::string expected = testing_support::reference::Escape(text);
      const std::size_t room = LogEscape::MaxSize(text.size());
      std::string out(room + 16, '\x5a');
      const std::size_t written = LogEscape::Write(&out[0], text.data(), text.size());
      // Checked before the content, so a store past the room is reported as such and not as a
      // wrong form.
      ASSERT_EQ(out.substr(room), std::string(16, '\x5a')) << "stored past MaxSize";
      ASSERT_LE(written, room);
      ASSERT_EQ(out.substr(0, written), expected) << testing::PrintToString(text);
      ASSERT_EQ(LogEscape::FirstChanged(text.data(), text.size()), testing_support::reference::FirstChanged(text))
          << testing::PrintToString(text);
    }
  }
}

}  // namespace
