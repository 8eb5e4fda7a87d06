#include "platform/pg/conninfo.h"

#include <libpq-fe.h>

namespace tarvex::platform::pg {

bool ReadableConninfo(const std::string& conninfo) {
  char* why = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why);
  if (why != nullptr) PQfreemem(why);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

}  // namespace tarvex::platform::pg
