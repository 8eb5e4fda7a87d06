// Reading a libpq connection string without connecting.
#pragma once

#include <string>

namespace tarvex::platform::pg {

// ReadableConninfo()
// Whether libpq can read `conninfo` as a connection string (key=value or URI). Says nothing
// of why not: libpq's reason quotes pieces of the text, and a piece may be a password.
bool ReadableConninfo(const std::string& conninfo);

}  // namespace tarvex::platform::pg
