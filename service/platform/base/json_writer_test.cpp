#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace tarvex::platform {
namespace {

using namespace std::string_view_literals;

std::string Json(std::string_view text, JsonEscaping escaping) {
  std::string out;
  AppendJsonString(out, text, escaping);
  return out;
}

TEST(AppendJsonString, EscapesInBothFlavours) {
  struct Case {
    std::string_view in, response, log;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a < b & c > d", R"("a \u003c b \u0026 c \u003e d")", R"("a < b & c > d")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")", R"("say \"hi\" \\o/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"\0\x01\x1b\x1f"sv, R"("\u0000\u0001\u001b\u001f")", R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f /", "\"\x7f /\"", "\"\x7f /\""},
      // Line and paragraph separators, but not their neighbour U+2027.
      {"a\u2028b\u2029c\u2027", "\"a\\u2028b\\u2029c\u2027\"", "\"a\\u2028b\\u2029c\u2027\""},
      // Valid non-ASCII as is: 2, 3 and 4 bytes, and U+FFFD itself.
      {"Zürich € 𝄞 \ufffd", "\"Zürich € 𝄞 \ufffd\"", "\"Zürich € 𝄞 \ufffd\""},
      // Each byte outside a valid sequence becomes one U+FFFD.
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"\x80x", R"("\ufffdx")", R"("\ufffdx")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},  // truncated
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},     // truncated at the end
      {"\xf0\x9d\x84", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // A bad lead byte does not swallow the valid sequence after it.
      {"\xe2\xc3\xa9<", "\"\\ufffd\u00e9\\u003c\"", "\"\\ufffd\u00e9<\""},
      // Largest valid code points of each length.
      {"\u07ff\uffff\U0010ffff", "\"\u07ff\uffff\U0010ffff\"", "\"\u07ff\uffff\U0010ffff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(c.response, Json(c.in, JsonEscaping::Response));
    EXPECT_EQ(c.log, Json(c.in, JsonEscaping::Log));
  }
}

// Long plain runs around escapes come out whole and in order.
TEST(AppendJsonString, RunsAroundEscapes) {
  const std::string a(1000, 'a'), b(1000, 'b');
  EXPECT_EQ('"' + a + "\\u003c" + b + "\\n\\ufffd" + a + '"',
            Json(a + "<" + b + "\n\xff" + a, JsonEscaping::Response));
  EXPECT_EQ('"' + a + "<\\u2028" + b + '"', Json(a + "<\u2028" + b, JsonEscaping::Log));
}

// A plain escaper, byte by byte, as the rules read: the oracle for the tuned writer.
std::string referenceJson(std::string_view s, bool html) {
  // The length of the well-formed UTF-8 sequence at s[i] (Unicode's table of well-formed byte
  // sequences), or 0.
  auto wellFormed = [&](std::size_t i) -> std::size_t {
    auto in = [&](std::size_t k, int lo, int hi) {
      return k < s.size() && static_cast<unsigned char>(s[k]) >= lo &&
             static_cast<unsigned char>(s[k]) <= hi;
    };
    const int c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    const bool tail = in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF);
    if (c == 0xF0) return in(i + 1, 0x90, 0xBF) && tail ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(i + 1, 0x80, 0xBF) && tail ? 4 : 0;
    if (c == 0xF4) return in(i + 1, 0x80, 0x8F) && tail ? 4 : 0;
    return 0;
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = wellFormed(i);
      const std::string_view seq = s.substr(i, n);
      if (n == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += seq == "\u2028" ? "\\u2028" : seq == "\u2029" ? "\\u2029" : std::string(seq);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The short-text paths (up to 16 bytes read in overlapping loads, 1 to 3 bytes as first, middle
// and last) and the 16-byte blocks after them: every length from 0 to 64, one byte or
// sequence that needs attention at every position, among neighbours of the bytes the vector
// compares look for. Written alone, as a value after another member and as a key.
TEST(AppendJsonString, ShortTextsWithAnEscapeAtEveryPosition) {
  const std::string_view needy[] = {"<",    ">",      "&",      "\"",       "\\",
                                    "\x01", "\x1f",   "\n",     "\xff",     "\x80",
                                    "\xc3", "\u2028", "\u2029", "\xe2\x80", "\xf0\x9f\x98"};
  const std::string_view filler = " !#%';=?[]{}~\x7f";  // plain, each next to a needy byte
  int failures = 0;
  auto check = [&](const std::string& text) {
    for (JsonEscaping escaping : {JsonEscaping::Response, JsonEscaping::Log}) {
      const std::string want = referenceJson(text, escaping == JsonEscaping::Response);
      std::string out;
      JsonWriter w(out, escaping);
      w.BeginObject();
      w.Key("k");
      w.String("v");
      w.Key(text);
      w.String(text);
      w.EndObject();
      const std::string wantObject = "{\"k\":\"v\"," + want + ":" + want + "}";
      if ((Json(text, escaping) != want || out != wantObject) && ++failures <= 5) {
        ADD_FAILURE() << testing::PrintToString(text) << " as "
                      << (escaping == JsonEscaping::Response ? "response" : "log") << ": wrote "
                      << testing::PrintToString(out) << ", want "
                      << testing::PrintToString(wantObject);
      }
    }
  };
  for (std::size_t n = 0; n <= 64; ++n) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain.push_back(filler[i % filler.size()]);
    check(plain);
    for (std::string_view bytes : needy)
      for (std::size_t at = 0; at + bytes.size() <= n; ++at) {
        std::string text = plain;
        text.replace(at, bytes.size(), bytes);
        check(text);
      }
  }
  EXPECT_EQ(0, failures);
}

TEST(AppendJsonString, Appends) {
  std::string out = "x=";
  AppendJsonString(out, "y", JsonEscaping::Log);
  EXPECT_EQ(R"(x="y")", out);
}

TEST(JsonWriter, WritesCompactJsonWithCommas) {
  std::string out;
  JsonWriter w(out, JsonEscaping::Response);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  w.BeginObject();
  w.Key("id");
  w.String("PDR-1");
  w.Key("valid_to");
  w.Null();
  w.Key("from");
  w.Time(DateTime::FromCivil(2024, 3, 1, 10, 0, 0, 500'000'000, 7200));
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Int(-42);
  w.Bool(true);
  w.Bool(false);
  w.EndArray();
  w.Key("count");
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("max");
  w.Int(std::numeric_limits<int64_t>::max());
  w.Key("a<b");
  w.BeginObject();
  w.Key("nested");
  w.BeginArray();
  w.Int(0);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(
      R"({"data":[{"id":"PDR-1","valid_to":null,"from":"2024-03-01T10:00:00.5+02:00"},{},[],-42,true,false],)"
      R"("count":-9223372036854775808,"max":9223372036854775807,"a\u003cb":{"nested":[0]}})",
      out);
  EXPECT_EQ(&out, &w.buffer());
}

TEST(JsonWriter, KeysAndStringsUseTheFlavour) {
  std::string out = "prefix ";
  JsonWriter w(out, JsonEscaping::Log);
  w.BeginObject();
  w.Key("<k>");
  w.String("a&b");
  w.EndObject();
  EXPECT_EQ(R"(prefix {"<k>":"a&b"})", out);
}

TEST(JsonWriter, TopLevelScalars) {
  std::string out;
  JsonWriter w(out, JsonEscaping::Response);
  w.String("x");
  EXPECT_EQ(R"("x")", out);

  std::string zero;
  JsonWriter z(zero, JsonEscaping::Response);
  z.Time(DateTime().In(-3600));
  EXPECT_EQ(R"("0000-12-31T23:00:00-01:00")", zero);
}

}  // namespace
}  // namespace tarvex::platform
