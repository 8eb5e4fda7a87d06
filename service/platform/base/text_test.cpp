/*
 * Checks the byte-level text helpers: ASCII classes, hex digits, case folding, percent-escapes and
 * decimal output. Functions of a single byte are run over all 256 values against lookup strings,
 * so the expected result does not come from the same range comparisons as the code. The rest use
 * tables of edge cases. The appending functions start from a non-empty string in most checks,
 * which shows that they add to the output and do not replace it.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvex::platform {
namespace {

// Evaluated by the compiler, so these also prove that the functions work in constant expressions.
static_assert(HexValue('f') == 15 && HexValue('G') == -1);
static_assert(PercentEscapeAt("%2F", 0) == 0x2F);
static_assert(EqualFoldASCII("Content-Length", "content-LENGTH"));

// The classes over every byte, against their definitions spelt out: no locale, and nothing
// beyond ASCII belongs to any of them.
TEST(TextTest, ASCIIClassesOverEveryByte) {
  const std::string_view digits = "0123456789";
  const std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string_view tokenMarks = "!#$%&'*+-.^_`|~";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. The cast gives bytes from 128 up as negative values where char is signed, which the
  // range checks must still reject.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    const bool digit = digits.find(c) != std::string_view::npos;
    const auto up = upper.find(c);
    const bool low = lower.find(c) != std::string_view::npos;
    EXPECT_EQ(digit, IsASCIIDigit(c));
    EXPECT_EQ(up != std::string_view::npos, IsASCIIUpper(c));
    EXPECT_EQ(low, IsASCIILower(c));
    EXPECT_EQ(up != std::string_view::npos || low, IsASCIIAlpha(c));
    EXPECT_EQ(digit || up != std::string_view::npos || low ||
                  tokenMarks.find(c) != std::string_view::npos,
              IsHTTPTokenChar(c));
    // The two alphabets run in parallel, so the index of a capital finds its small letter: 'C' is
    // at 2 in both.
    EXPECT_EQ(up != std::string_view::npos ? lower[up] : c, ToASCIILower(c));
  }
}

TEST(TextTest, HexDigitsBothWays) {
  const std::string_view lowerDigits = "0123456789abcdef";
  const std::string_view upperDigits = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    auto at = lowerDigits.find(c);
    // The index in either string is the digit's value. 'B' is not among the lower-case digits, and
    // the second search finds it at 11.
    if (at == std::string_view::npos) at = upperDigits.find(c);
    EXPECT_EQ(at == std::string_view::npos ? -1 : static_cast<int>(at), HexValue(c));
  }
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(lowerDigits[v], HexDigitLower(v));
    EXPECT_EQ(upperDigits[v], HexDigitUpper(v));
    EXPECT_EQ(static_cast<int>(v), HexValue(HexDigitLower(v)));
    EXPECT_EQ(static_cast<int>(v), HexValue(HexDigitUpper(v)));
  }
  EXPECT_EQ('f', HexDigitLower(0xAF));  // only the low four bits count
  EXPECT_EQ('0', HexDigitUpper(0x10));
}

TEST(TextTest, EqualFoldASCII) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Host", "host", true},
      {"CONTENT-TYPE", "content-type", true},
      {"a", "", false},
      {"host", "hosts", false},
      {"@", "`", false},  // 0x40 and 0x60 differ in the case bit but are no letters
      {"[", "{", false},
      {"\xC4", "\xE4", false},          // Latin-1 letters are not folded
      {"\xC3\x84", "\xC3\xA4", false},  // nor are UTF-8 ones
      {"k", "\xE2\x84\xAA", false},     // KELVIN SIGN is not ASCII
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " | " + std::string(tc.b));
    EXPECT_EQ(tc.equal, EqualFoldASCII(tc.a, tc.b));
    // Swapped arguments must give the same answer, which also tries the length mismatch from both
    // sides.
    EXPECT_EQ(tc.equal, EqualFoldASCII(tc.b, tc.a));
  }
  std::string out = "x";
  AppendLowerASCII(out, "Text/HTML; \xC3\x84");
  EXPECT_EQ("xtext/html; \xC3\x84", out);
}

TEST(TextTest, PercentEscapes) {
  constexpr auto npos = std::string_view::npos;
  const struct {
    std::string_view text;
    std::size_t firstBad;
    // "%00%ff" needs an explicit length of 2 here, as a view made from the bare literal would end
    // at its NUL.
    std::string_view decoded;  // with "+" as a space, when every escape is good
  } cases[] = {
      {"", npos, ""},
      {"plain", npos, "plain"},
      {"%41", npos, "A"},
      {"%2f%2F", npos, "//"},
      {"a%20b+c", npos, "a b c"},
      {"100%25", npos, "100%"},
      {"%00%ff", npos, std::string_view("\0\xFF", 2)},
      {"%", 0, ""},
      {"%4", 0, ""},
      {"a%", 1, ""},
      {"ab%4", 2, ""},
      {"%zz", 0, ""},
      {"%4g", 0, ""},
      {"%g4", 0, ""},
      {"%%41", 0, ""},
      {"%41%", 3, ""},
      {"%41%4", 3, ""},
      {"%2541%x", 5, ""},  // the escape's own digits are not read as a new escape
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // The scan jumps three bytes past each good escape. In "%41%4" it goes from 0 to 3, where only
    // one digit follows, so 3 is reported.
    EXPECT_EQ(tc.firstBad, FirstBadPercentEscape(tc.text));
    EXPECT_EQ(tc.firstBad == npos, ValidPercentEscapes(tc.text));
    // Decoding requires well-formed escapes, so texts with a bad one are never passed on and their
    // `decoded` is unused.
    if (tc.firstBad == npos) {
      std::string out = "x";
      AppendPercentDecoded(out, tc.text, true);
      EXPECT_EQ("x" + std::string(tc.decoded), out);
    }
  }
  std::string kept;
  // With the flag off a literal "+" stays. "%2B" decodes to "+" through the escape branch, which
  // never turns it into a space.
  AppendPercentDecoded(kept, "a+b%2B", false);
  EXPECT_EQ("a+b+", kept);

  EXPECT_EQ(0x41, PercentEscapeAt("x%41", 1));
  // Too short for two digits: 0 + 2 reaches the size of 2, so -1 comes back before any digit is
  // read.
  EXPECT_EQ(-1, PercentEscapeAt("%4", 0));
}

}  // namespace
}  // namespace tarvex::platform

namespace tarvex::platform {
namespace {

TEST(AppendDecimalTest, WritesPlainDigitsAfterWhatIsThere) {
  const struct {
    std::uint64_t v;
    std::string_view want;
  } cases[] = {{0, "x0"},
               {7, "x7"},
               {10, "x10"},
               {4096, "x4096"},
               {18446744073709551615u, "x18446744073709551615"}};
  // The last case is the largest 64-bit value. Its 20 digits fill the function's 20-byte buffer
  // exactly, with no terminator needed.
  for (const auto& c : cases) {
    std::string out = "x";
    AppendDecimal(out, c.v);
    EXPECT_EQ(c.want, out) << c.v;
  }
}

}  // namespace
}  // namespace tarvex::platform
