// Date-time readers: RFC 3339 and date-only text.
//
// Properties, each checked with abort() so the fuzzer records the input:
// - what either reader accepts, written back in its own form, reads again to the same
//   instant and the same offset;
// - date-only text is canonical: written back it is the very input, and it denotes
//   midnight UTC;
// - every refusal carries a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/datetime.h"

namespace {

using tarvex::platform::DateTime;

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "datetime_fuzz: %s\n  input: %.*s\n  detail: %s\n", what,
               static_cast<int>(input.size()), input.data(), detail.c_str());
  std::abort();
}

void checkRFC3339(std::string_view text) {
  auto first = tarvex::platform::ParseRFC3339(text);
  if (!first) {
    if (first.error().text().empty()) fail("RFC 3339 refusal without a message", text, "");
    return;
  }
  if (first->nanos() < 0 || first->nanos() > 999'999'999)
    fail("nanoseconds out of range", text, std::to_string(first->nanos()));
  const std::string written = first->RFC3339();
  auto again = tarvex::platform::ParseRFC3339(written);
  if (!again) fail("written RFC 3339 text does not read back", text, written);
  if (!(*again == *first))
    fail("RFC 3339 round trip changed the instant or the offset", text, written);
  if (again->RFC3339() != written) fail("RFC 3339 writing is not stable", text, written);
}

void checkDateOnly(std::string_view text) {
  auto day = tarvex::platform::ParseDateOnly(text);
  if (!day) {
    if (day.error().text().empty()) fail("date-only refusal without a message", text, "");
    return;
  }
  if (day->offset() != 0 || day->nanos() != 0 || day->seconds() % 86400 != 0)
    fail("date-only text is not midnight UTC", text, day->RFC3339());
  const std::string written = day->DateOnly();
  if (written != text) fail("date-only text does not write back as read", text, written);
  auto again = tarvex::platform::ParseDateOnly(written);
  if (!again || !(*again == *day)) fail("date-only round trip changed the day", text, written);
  // The same day as a timestamp reads to the same instant.
  auto stamp = tarvex::platform::ParseRFC3339(day->RFC3339());
  if (!stamp || !(*stamp == *day)) fail("date-only day as RFC 3339 differs", text, day->RFC3339());
  if (!(tarvex::platform::TodayUTC(*day) == *day)) fail("midnight is not its own day", text, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRFC3339(text);
  checkDateOnly(text);
  return 0;
}
