// Byte-level text primitives that every parser and writer shares: ASCII classes and case
// folding, hex digits both ways, percent-escapes, decimal digits. Header-only, so the hot loops
// that use them inline them as if they were written in place.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::platform {

// ASCII classes. Bytes beyond ASCII belong to none of them.
constexpr bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsASCIILower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsASCIIAlpha(char c) { return IsASCIIUpper(c) || IsASCIILower(c); }

// A token character of HTTP field names and methods: a letter, a digit or one of
// !#$%&'*+-.^_`|~.
constexpr bool IsHTTPTokenChar(char c) {
  return IsASCIIAlpha(c) || IsASCIIDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Case folding of ASCII letters; every other byte stays as it is.
constexpr char ToASCIILower(char c) {
  return IsASCIIUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal when ASCII letters are folded to lower case.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToASCIILower(a[i]) != ToASCIILower(b[i])) return false;
  return true;
}

// Appends `s` to `out` with ASCII letters folded to lower case.
inline void AppendLowerASCII(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(ToASCIILower(c));
}

// The value of a hex digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digit of the low four bits of `v`: lower case (JSON, %q texts) or upper case
// (percent-escapes we write).
constexpr char HexDigitLower(unsigned v) { return "0123456789abcdef"[v & 0xF]; }
constexpr char HexDigitUpper(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// The byte that the percent-escape at `s[i]` (the "%") stands for, or -1 when fewer than two
// hex digits follow it.
constexpr int PercentEscapeAt(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size()) return -1;
  const int hi = HexValue(s[i + 1]);
  const int lo = HexValue(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi << 4 | lo;
}

// The offset of the first "%" in `s` that does not begin a well-formed escape (a "%" and two
// hex digits), or npos when every escape is well-formed.
constexpr std::size_t FirstBadPercentEscape(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (PercentEscapeAt(s, i) < 0) return i;
  return std::string_view::npos;
}

// Whether every "%" in `s` begins a well-formed escape.
constexpr bool ValidPercentEscapes(std::string_view s) {
  return FirstBadPercentEscape(s) == std::string_view::npos;
}

// Appends `s` with its percent-escapes decoded, "+" read as a space when `plusIsSpace`.
// REQUIRES: ValidPercentEscapes(s).
inline void AppendPercentDecoded(std::string& out, std::string_view s, bool plusIsSpace) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(PercentEscapeAt(s, i)));
      i += 2;
    } else {
      out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
    }
  }
}

// Appends the decimal digits of `v`, without sign, leading zeros or grouping.
inline void AppendDecimal(std::string& out, std::uint64_t v) {
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace tarvex::platform
