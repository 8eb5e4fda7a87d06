#include "platform/base/quote.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarvex::platform {
namespace {

using namespace std::string_view_literals;

TEST(Quote, Escapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"DE Berlin", R"("DE Berlin")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1b\x7f"sv, R"("\x00\x01\x1b\x7f")"},
      // Bytes that are not valid UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      {"\xe2\x82x", R"("\xe2\x82x")"},                // truncated before ASCII
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Code points that are not printable.
      {"\u0080\u009f", R"("\u0080\u009f")"},
      {"\u00a0\u00ad", R"("\u00a0\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b\u202e\ufeff", R"("\u200b\u202e\ufeff")"},
      {"\ue000\ufffe\uffff", R"("\ue000\ufffe\uffff")"},
      {"\U0001fffe\U000e0001\U0010ffff", R"("\U0001fffe\U000e0001\U0010ffff")"},
      // Unassigned code points inside blocks that are otherwise in use.
      {"\u0378\u0e3b", R"("\u0378\u0e3b")"},
      {"\U0001d455", R"("\U0001d455")"},
      // Printable characters stay as they are: letters, combining marks, symbols.
      {"Zürich 日本語 e\u0301 😀 € \ufffd", "\"Zürich 日本語 e\u0301 😀 € \ufffd\""},
      {"\u00a1\u2027\u2030\U00020000\U000e0100", "\"\u00a1\u2027\u2030\U00020000\U000e0100\""},
      // Assigned in Unicode 15.0, beside the holes above.
      {"\u0e01\U0001d454\U0001faf7\U00031350", "\"\u0e01\U0001d454\U0001faf7\U00031350\""},
      {"a\u2028\xff\"b", R"("a\u2028\xff\"b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(c.out, Quote(c.in));
  }
}

}  // namespace
}  // namespace tarvex::platform
