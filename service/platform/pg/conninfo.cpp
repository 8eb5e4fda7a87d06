#include "platform/pg/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstddef>

#include "platform/base/text.h"

namespace tarvex::platform::pg {

bool ReadableConninfo(const std::string& conninfo) {
  char* why = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why);
  if (why != nullptr) PQfreemem(why);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

bool UnescapedURICredentials(std::string_view conninfo) {
  std::string_view rest;
  for (std::string_view scheme : {"postgresql://", "postgres://"})
    if (conninfo.starts_with(scheme)) rest = conninfo.substr(scheme.size());
  if (rest.empty()) return false;
  rest = rest.substr(0, rest.find('?'));
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // An "@" in the user name or password: more than one "@" before the path.
  if (std::count(authority.begin(), authority.end(), '@') > 1) return true;
  // A "/" in the password ends the authority early: "u:Pa/ss@host/db" leaves "u:Pa" as host
  // and port, and an "@" after it. A real port is digits; several hosts or an IPv6 literal
  // are left to libpq.
  if (authority.find('@') != std::string_view::npos || rest.find('@') == std::string_view::npos)
    return false;
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || authority.starts_with('[') ||
      authority.find(',') != std::string_view::npos)
    return false;
  const std::string_view port = authority.substr(colon + 1);
  return port.empty() || !std::all_of(port.begin(), port.end(), IsASCIIDigit);
}

}  // namespace tarvex::platform::pg
