// What the fuzz targets share: reporting a broken property, and a UTF-8 test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvex::fuzz {

// Fail()
// Reports a broken property and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* target, const char* what, std::string_view input,
                              std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %s\n  input (%zu bytes): %.*s\n  detail: %.*s\n", target, what,
               input.size(), static_cast<int>(std::min<std::size_t>(input.size(), 512)),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// ValidUTF8()
// True when `s` is well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
inline bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace tarvex::fuzz
