/*
 * Turns text into a double-quoted, printable form, walking it one UTF-8 sequence at a time.
 * Printable characters are copied unchanged, quotes and backslashes gain a backslash, and other
 * code points become short or hexadecimal escapes. A byte that begins no valid sequence is written
 * in hexadecimal by itself and the walk resumes at the next byte, so malformed input is shown
 * rather than rejected.
 */
#include "platform/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tarvex::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the UTF-8 sequence at the start of `s`. Returns its length, or 0 when the first
// byte does not begin a valid sequence (truncated, overlong, surrogate, above U+10FFFF).
int decode(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unchecked, so `s` must not be empty; `cont` checks the bounds of the
  // later ones.
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and F5 upwards
  // would pass U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return 0;
  if (c < 0xE0) {
    if (!cont(1)) return 0;
    cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (!cont(1) || !cont(2) || !cont(3)) return 0;
  cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
  if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  return 4;
}

// Code points that are not printable: controls, spaces other than U+0020, line and paragraph
// separators, format characters, surrogates, private use, and the large unassigned stretches
// of the upper planes. Sorted, non-overlapping, inclusive.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool printable(char32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
  // Finds the first range that starts after `cp`, so only the range before it can hold `cp`. For
  // U+0085 that is 007F to 00A0, hence not printable; for U+0041 it is 0000 to 001F, which ends
  // too early, hence printable.
  const Range* r = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                                    [](char32_t v, const Range& x) { return v < x.lo; });
  return r == std::begin(kNotPrintable) || cp > std::prev(r)->hi;
}

// Writes exactly `digits` digits, padded with zeros: 0xAD in four digits is 00ad.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t cp = 0;
    const int n = decode(text, cp);
    if (n == 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (printable(cp)) {
      out.append(text.substr(0, n));
    } else {
      switch (cp) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out.append("\\x");
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out.append("\\u");
            appendHex(out, cp, 4);
          } else {
            out.append("\\U");
            appendHex(out, cp, 8);
          }
      }
    }
    text.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace tarvex::platform
