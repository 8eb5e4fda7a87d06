// UTF-8 decoding of one code point: the one decoder that every reader and writer of text uses,
// so that they all agree on which bytes are valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace tarvex::platform {

// U+FFFD REPLACEMENT CHARACTER, which stands for a byte that is not valid UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// One decoded code point and the number of bytes it took; `len` is 0 when the first byte does
// not begin a valid sequence.
struct UTF8Char {
  char32_t cp = 0;
  std::size_t len = 0;
};

// Decodes the sequence at `p`, of which `n` (at least 1) bytes are available. Invalid, with
// `len` 0: a continuation byte or 0xC0, 0xC1, 0xF5-0xFF first, a sequence cut short by the end
// or by a byte that is no continuation byte, an overlong form, an encoded surrogate
// (U+D800-U+DFFF) and anything above U+10FFFF. A reader that replaces an invalid sequence
// replaces its first byte and goes on with the next.
// REQUIRES: p[0] >= 0x80, for the writers that have already told ASCII apart.
// Inlined: it sits in the writers' loops, where a call costs as much as the decoding.
[[gnu::always_inline]] constexpr UTF8Char DecodeUTF8NonASCII(const unsigned char* p,
                                                             std::size_t n) {
  const unsigned char c = p[0];
  const auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return {};
  if (c < 0xE0) {
    if (!cont(1)) return {};
    return {(c & 0x1Fu) << 6 | (p[1] & 0x3Fu), 2};
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return {};
    const char32_t cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, 3};
  }
  if (c > 0xF4 || !cont(1) || !cont(2) || !cont(3)) return {};
  const char32_t cp =
      (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  if (cp < 0x10000 || cp > 0x10FFFF) return {};
  return {cp, 4};
}

// The same for any first byte: an ASCII byte is a code point of its own.
[[gnu::always_inline]] constexpr UTF8Char DecodeUTF8(const unsigned char* p, std::size_t n) {
  if (p[0] < 0x80) return {p[0], 1};
  return DecodeUTF8NonASCII(p, n);
}

// The sequence at the start of `s`, which is not empty.
constexpr UTF8Char DecodeUTF8(std::string_view s) {
  // A constexpr-friendly view of the bytes: std::bit_cast of a pointer is not allowed there.
  if (std::is_constant_evaluated()) {
    unsigned char b[4] = {};
    const std::size_t n = s.size() < 4 ? s.size() : 4;
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(s[i]);
    return DecodeUTF8(b, n);
  }
  return DecodeUTF8(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace tarvex::platform
