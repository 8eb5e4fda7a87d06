// Reading a libpq connection string without connecting.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform::pg {

// ReadableConninfo()
// Whether libpq can read `conninfo` as a connection string (key=value or URI). Says nothing
// of why not: libpq's reason quotes pieces of the text, and a piece may be a password.
bool ReadableConninfo(const std::string& conninfo);

// UnescapedURICredentials()
// Whether `conninfo` is a URI (postgresql:// or postgres://) whose user name or password holds
// an "@" or a "/" that is not percent-encoded. libpq reads such a URI otherwise than it was
// meant: it ends the password at the first "@" or "/", takes the rest for the host or port,
// and then quotes that rest, a piece of the password, in its errors.
bool UnescapedURICredentials(std::string_view conninfo);

}  // namespace tarvex::platform::pg
