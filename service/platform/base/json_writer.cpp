#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/json.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace tarvex::platform {
namespace {

// What a byte asks of the string writer.
enum : uint8_t {
  kPlain = 0,
  kEscape = 1,  // control byte, quote or backslash: always escaped
  kHtml = 2,    // "<", ">" or "&": escaped in responses only
  kHigh = 4,    // part of a multi-byte sequence: checked for validity, U+2028 and U+2029
};

constexpr std::array<uint8_t, 256> kByteKind = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kHtml;
  t['>'] = kHtml;
  t['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      const char u[] = {'\\', 'u', '0', '0', HexDigitLower(c >> 4), HexDigitLower(c)};
      out.append(u, sizeof u);
    }
  }
}

// The length of the longest prefix of `text` whose bytes need nothing under `mask`.
inline size_t plainPrefix(std::string_view text, uint8_t mask) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && (kByteKind[p[i]] & mask) == 0) ++i;
  return i;
}

inline uint8_t maskOf(JsonEscaping escaping) {
  return escaping == JsonEscaping::Response ? (kEscape | kHtml | kHigh) : (kEscape | kHigh);
}

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

#if defined(__SSE2__)
// Whether any of the sixteen bytes needs attention. As signed bytes, the control bytes and
// those of multi-byte sequences are exactly the ones below 0x20.
inline bool anyAttention(__m128i v, bool html) {
  __m128i hit = _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  if (html) {
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('>')))));
  }
  return _mm_movemask_epi8(hit) != 0;
}
#endif

// Whether every byte of `text` needs nothing under `mask`, sixteen bytes at a time where the
// text has them.
bool allPlain(std::string_view text, uint8_t mask) {
  size_t i = 0;
#if defined(__SSE2__)
  const char* p = text.data();
  const size_t n = text.size();
  const bool html = (mask & kHtml) != 0;
  if (n >= 16) {
    for (; i + 16 <= n; i += 16)
      if (anyAttention(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), html))
        return false;
    return i == n ||
           !anyAttention(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), html);
  }
#endif
  return plainPrefix(text.substr(i), mask) == text.size() - i;
}

// Grows `out` by up to `most` bytes that `fill` writes at the end, given where they begin;
// `fill` returns the end of what it wrote. One growth check for a whole token.
template <class Fill>
inline void appendWith(std::string& out, size_t most, Fill fill) {
  const size_t at = out.size();
  out.resize_and_overwrite(
      at + most, [&](char* p, size_t) -> size_t { return static_cast<size_t>(fill(p + at) - p); });
}

// The string literal of `text`, whose first byte that needs attention is at `i`. Runs of bytes
// that need nothing are copied in one append; only the bytes that need an escape, and the
// checking of multi-byte sequences, leave the tight loop.
void appendEscaped(std::string& out, std::string_view text, size_t i, uint8_t mask) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet appended
  while (i < n) {
    const uint8_t kind = kByteKind[p[i]] & mask;
    if (kind == kPlain) {
      ++i;
      continue;
    }
    if (kind == kHigh) {
      const auto [cp, len] = DecodeUTF8NonASCII(p + i, n - i);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (len == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      }
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (kind == kHtml) {
      const char u[] = {'\\', 'u', '0', '0', HexDigitLower(p[i] >> 4), HexDigitLower(p[i])};
      out.append(u, sizeof u);
    } else {
      appendEscape(out, p[i]);
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

// `text` as a string literal between `lead` and `trail` (each a byte, or 0 for none), for any
// text: long ones, short ones, ones that need escapes.
[[gnu::noinline]] void appendAnyString(std::string& out, char lead, std::string_view text,
                                       char trail, uint8_t mask) {
  if (allPlain(text, mask)) {
    appendWith(out, text.size() + 4, [&](char* d) {
      if (lead != 0) *d++ = lead;
      *d++ = '"';
      std::memcpy(d, text.data(), text.size());
      d += text.size();
      *d++ = '"';
      if (trail != 0) *d++ = trail;
      return d;
    });
    return;
  }
  if (lead != 0) out.push_back(lead);
  appendEscaped(out, text, plainPrefix(text, mask), mask);
  if (trail != 0) out.push_back(trail);
}

// `text` as a string literal between `lead` and `trail`. Most texts of a response (keys, codes,
// amounts, ids) are at most 16 bytes long and need no escape: they are read in at most two
// overlapping loads that stay inside the text, checked at once, and written with one append.
[[gnu::always_inline]] inline void appendString(std::string& out, char lead, std::string_view text,
                                                char trail, JsonEscaping escaping) {
  const uint8_t mask = maskOf(escaping);
#if defined(__SSE2__)
  const char* p = text.data();
  const size_t n = text.size();
  if (n <= 16) {
    // The lanes the text does not fill hold a plain letter.
    constexpr int64_t kLetters = 0x6161616161616161;
    uint64_t a = 0, b = 0;
    __m128i v;
    if (n >= 8) {
      a = load8(p);
      b = load8(p + n - 8);
      v = _mm_set_epi64x(static_cast<int64_t>(b), static_cast<int64_t>(a));
    } else if (n >= 4) {
      a = load4(p);
      b = load4(p + n - 4);
      v = _mm_set_epi64x(kLetters, static_cast<int64_t>(b << 32 | a));
    } else if (n > 0) {
      // One to three bytes: the first, the middle and the last cover them all.
      a = uint64_t{static_cast<unsigned char>(p[0])} |
          uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
          uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
      v = _mm_set_epi64x(kLetters, static_cast<int64_t>(0x6161616161000000 | a));
    } else {
      v = _mm_set1_epi64x(kLetters);
    }
    if (!anyAttention(v, (mask & kHtml) != 0)) {
      appendWith(out, n + 4, [&](char* d) {
        if (lead != 0) *d++ = lead;
        *d++ = '"';
        if (n >= 8) {
          std::memcpy(d, &a, 8);
          std::memcpy(d + n - 8, &b, 8);
        } else if (n >= 4) {
          const auto a4 = static_cast<uint32_t>(a), b4 = static_cast<uint32_t>(b);
          std::memcpy(d, &a4, 4);
          std::memcpy(d + n - 4, &b4, 4);
        } else if (n > 0) {
          d[0] = p[0];
          d[n / 2] = p[n / 2];
          d[n - 1] = p[n - 1];
        }
        d += n;
        *d++ = '"';
        if (trail != 0) *d++ = trail;
        return d;
      });
      return;
    }
  }
#endif
  appendAnyString(out, lead, text, trail, mask);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  appendString(out, 0, text, 0, escaping);
}

void JsonWriter::beforeValue() {
  if (afterKey) {
    afterKey = false;
  } else if (needComma) {
    out.push_back(',');
  }
}

void JsonWriter::BeginObject() {
  beforeValue();
  out.push_back('{');
  needComma = false;
}

// A finished object or array is a value of the level around it, so the next value there
// needs a comma.
void JsonWriter::EndObject() {
  out.push_back('}');
  needComma = true;
}

void JsonWriter::BeginArray() {
  beforeValue();
  out.push_back('[');
  needComma = false;
}

void JsonWriter::EndArray() {
  out.push_back(']');
  needComma = true;
}

// The separating comma, the key and its colon go out together.
// Flattened: the fast path of each string is a few dozen instructions, a call would be a third.
[[gnu::flatten]] void JsonWriter::Key(std::string_view key) {
  appendString(out, needComma ? ',' : 0, key, ':', escaping);
  afterKey = true;
}

[[gnu::flatten]] void JsonWriter::String(std::string_view text) {
  const char lead = !afterKey && needComma ? ',' : 0;
  afterKey = false;
  appendString(out, lead, text, 0, escaping);
  needComma = true;
}

void JsonWriter::Bool(bool value) {
  beforeValue();
  out.append(value ? "true" : "false");
  needComma = true;
}

void JsonWriter::Int(int64_t value) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
  needComma = true;
}

void JsonWriter::Null() {
  beforeValue();
  out.append("null");
  needComma = true;
}

void JsonWriter::Time(const DateTime& value) {
  const char lead = !afterKey && needComma ? ',' : 0;
  afterKey = false;
  appendWith(out, 2, [&](char* d) {
    if (lead != 0) *d++ = lead;
    *d++ = '"';
    return d;
  });
  value.AppendRFC3339(out);  // digits and -+:.TZ only: nothing to escape
  out.push_back('"');
  needComma = true;
}

}  // namespace tarvex::platform
