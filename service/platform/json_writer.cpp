#include <array>
#include <charconv>

#include "platform/json.h"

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

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at `p` (at most `n` bytes available), or 0 when the
// first byte does not begin one: a truncated or overlong sequence, an encoded surrogate or a
// code point above U+10FFFF. `p[0]` is at least 0x80.
inline size_t validSequence(const unsigned char* p, size_t n, char32_t& cp) {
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
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

// Runs of bytes that need nothing are copied in one append; only the bytes that need an
// escape, and the checking of multi-byte sequences, leave the tight loop.
void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  const uint8_t mask =
      escaping == JsonEscaping::Response ? (kEscape | kHtml | kHigh) : (kEscape | kHigh);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < n) {
    const uint8_t kind = kByteKind[p[i]] & mask;
    if (kind == kPlain) {
      ++i;
      continue;
    }
    if (kind == kHigh) {
      char32_t cp = 0;
      const size_t len = validSequence(p + i, n - i, cp);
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
      const char u[] = {'\\', 'u', '0', '0', kHex[p[i] >> 4], kHex[p[i] & 0xF]};
      out.append(u, sizeof u);
    } else {
      appendEscape(out, p[i]);
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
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

void JsonWriter::Key(std::string_view key) {
  if (needComma) out.push_back(',');
  AppendJsonString(out, key, escaping);
  out.push_back(':');
  afterKey = true;
}

void JsonWriter::String(std::string_view text) {
  beforeValue();
  AppendJsonString(out, text, escaping);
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
  beforeValue();
  out.push_back('"');
  value.AppendRFC3339(out);  // digits and -+:.TZ only: nothing to escape
  out.push_back('"');
  needComma = true;
}

}  // namespace tarvex::platform
