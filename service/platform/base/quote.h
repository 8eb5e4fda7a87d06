// Quote(): a text in double quotes, escaped so that any bytes read back unambiguously
// (the `%q` of message templates).
#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform {

// Quote()
// `"` and `\` get a backslash; \a \b \f \n \r \t \v as such; other control bytes and every
// byte that is not part of valid UTF-8 as \xHH; code points that are not printable as
// \uHHHH or \UHHHHHHHH; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view text);

}  // namespace tarvex::platform
