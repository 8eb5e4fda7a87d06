#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {
namespace {

static_assert(DecodeUTF8("\xE2\x82\xAC").cp == 0x20AC && DecodeUTF8("\xE2\x82\xAC").len == 3);
static_assert(DecodeUTF8("\xED\xA0\x80").len == 0);

struct Case {
  const char* name;
  std::string_view bytes;
  char32_t cp;  // when valid
  std::size_t len;
};

// Every boundary of the encoding: the first and last code point of each length, the overlong
// forms just below them, the surrogates, the end of Unicode, bytes that begin nothing and
// sequences cut short.
TEST(UTF8Test, DecodesOneCodePointAtEveryBoundary) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"NUL", "\0"sv, 0x00, 1},
      {"last ASCII", "\x7F", 0x7F, 1},
      {"ASCII before more", "ab", 'a', 1},
      {"lone continuation 80", "\x80", 0, 0},
      {"lone continuation BF", "\xBF", 0, 0},
      {"overlong NUL C0 80", "\xC0\x80", 0, 0},
      {"overlong C1 BF", "\xC1\xBF", 0, 0},
      {"first of two bytes", "\xC2\x80", 0x80, 2},
      {"last of two bytes", "\xDF\xBF", 0x7FF, 2},
      {"two bytes before more", "\xC3\xA4x", 0xE4, 2},
      {"two bytes cut short", "\xC2", 0, 0},
      {"two bytes, ASCII second", "\xC2\x41", 0, 0},
      {"two bytes, lead second", "\xC2\xC2\x80", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong three-byte NUL", "\xE0\x80\x80", 0, 0},
      {"first of three bytes", "\xE0\xA0\x80", 0x800, 3},
      {"before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"first surrogate", "\xED\xA0\x80", 0, 0},
      {"last high surrogate", "\xED\xAF\xBF", 0, 0},
      {"first low surrogate", "\xED\xB0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"after the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"line separator", "\xE2\x80\xA8", 0x2028, 3},
      {"paragraph separator", "\xE2\x80\xA9", 0x2029, 3},
      {"replacement character", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"last of three bytes", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"three bytes cut short after one", "\xE2", 0, 0},
      {"three bytes cut short after two", "\xE2\x80", 0, 0},
      {"three bytes, ASCII third", "\xE2\x80\x41", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"overlong four-byte NUL", "\xF0\x80\x80\x80", 0, 0},
      {"first of four bytes", "\xF0\x90\x80\x80", 0x10000, 4},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"just above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"lead F7, U+1FFFFF", "\xF7\xBF\xBF\xBF", 0, 0},
      {"five-byte lead F8", "\xF8\x88\x80\x80\x80", 0, 0},
      {"lead FE", "\xFE", 0, 0},
      {"lead FF", "\xFF", 0, 0},
      {"four bytes cut short after three", "\xF0\x9F\x98", 0, 0},
      {"four bytes cut short after two", "\xF0\x9F", 0, 0},
      {"four bytes cut short after one", "\xF0", 0, 0},
      {"four bytes, ASCII fourth", "\xF0\x9F\x98\x41", 0, 0},
      {"emoji", "\xF0\x9F\x98\x80", 0x1F600, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const UTF8Char got = DecodeUTF8(tc.bytes);
    EXPECT_EQ(tc.len, got.len);
    if (tc.len != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(tc.cp), static_cast<std::uint32_t>(got.cp));
    }
  }
}

// Only the bytes said to be available count, even when more follow in memory.
TEST(UTF8Test, StopsAtTheBytesAvailable) {
  const auto* p = reinterpret_cast<const unsigned char*>("\xF0\x9F\x98\x80");
  for (std::size_t n = 1; n < 4; ++n) EXPECT_EQ(0u, DecodeUTF8(p, n).len) << n;
  EXPECT_EQ(4u, DecodeUTF8(p, 4).len);
  EXPECT_EQ(0u, DecodeUTF8(std::string_view("\xC3\xA4", 1)).len);
}

// The three decoders this one replaces, as they were: the JSON writer's, the JSON reader's and
// the one of Quote(). The reader's works on byte ranges, the other two on the decoded value.
namespace before {

size_t writer(const unsigned char* p, size_t n, char32_t& cp) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (!cont(1)) return 0;
    cp = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c > 0xF4 || !cont(1) || !cont(2) || !cont(3)) return 0;
  cp = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  return 4;
}

std::size_t reader(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c < 0xC2 || c > 0xF4) return 0;
  if (c < 0xE0) return cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
  return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
}

int quote(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xC2 || c > 0xF4) return 0;
  if (c < 0xE0) {
    if (!cont(1)) return 0;
    cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (!cont(1) || !cont(2) || !cont(3)) return 0;
  cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
  if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  return 4;
}

}  // namespace before

// Checks the new decoder against the three old ones on `s`: same validity and length
// everywhere, same code point wherever the old ones produced one. Returns the failures.
int disagreements(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const UTF8Char now = DecodeUTF8(s);
  const std::size_t byReader = before::reader(s, 0);
  char32_t cpQuote = 0;
  const auto byQuote = static_cast<std::size_t>(before::quote(s, cpQuote));
  char32_t cpWriter = 0;
  // The writer only ever decoded bytes of 0x80 and above; below, it copied the byte as it is.
  const std::size_t byWriter = p[0] < 0x80 ? 1 : before::writer(p, s.size(), cpWriter);
  if (p[0] < 0x80) cpWriter = p[0];
  int bad = 0;
  bad += now.len != byReader;
  bad += now.len != byQuote;
  bad += now.len != byWriter;
  if (now.len != 0) bad += now.cp != cpQuote || now.cp != cpWriter;
  if (bad != 0) {
    std::string hex;
    for (unsigned char c : s) hex += " " + std::to_string(c);
    ADD_FAILURE() << "bytes" << hex << ": now " << now.len << ", reader " << byReader << ", quote "
                  << byQuote << ", writer " << byWriter;
  }
  return bad;
}

// Every lead byte with every second byte, and third and fourth bytes from each side of every
// range boundary, each cut short at every length: the old decoders agreed with each other
// throughout, and the new one agrees with them.
TEST(UTF8Test, AgreesWithTheDecodersItReplaces) {
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
  int bad = 0;
  char s[4];
  auto first = [&](std::size_t n) { return std::string_view(s, n); };
  for (int a = 0; a < 256 && bad <= 10; ++a) {
    s[0] = static_cast<char>(a);
    bad += disagreements(first(1));
    for (int b = 0; b < 256; ++b) {
      s[1] = static_cast<char>(b);
      bad += disagreements(first(2));
      for (unsigned char c : tails) {
        s[2] = static_cast<char>(c);
        bad += disagreements(first(3));
        for (unsigned char d : tails) {
          s[3] = static_cast<char>(d);
          bad += disagreements(first(4));
        }
      }
    }
  }
  EXPECT_EQ(0, bad);
}

}  // namespace
}  // namespace tarvex::platform
