#include "platform/pg/conninfo.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarvex::platform::pg {
namespace {

// URIs whose credentials libpq would cut short, and the ones it reads as meant.
TEST(UnescapedURICredentials, PasswordsWithAnAtOrASlash) {
  struct Case {
    std::string_view conninfo;
    bool unescaped;
  };
  for (const Case c : std::initializer_list<Case>{
           {"postgresql://u:Pa@ssTAIL@localhost/db", true},
           {"postgres://u:Pa@ss@localhost", true},
           {"postgresql://me@corp@localhost/db", true},
           {"postgresql://u:Pa/ssTAIL@localhost/db", true},
           {"postgresql://u:/x@localhost:5432/db?sslmode=disable", true},
           {"postgresql://u:Pa%40ss%2FTAIL@localhost/db", false},
           {"postgresql://u:secret@localhost:5432/db", false},
           {"postgresql://localhost:5432/db@archive", false},
           {"postgresql://localhost/db", false},
           {"postgresql:///db?host=/run/postgresql", false},
           {"postgresql://u@localhost/db?options=-c%20a@b", false},
           {"postgresql://h1:5432,h2:5433/db@x", false},
           {"postgresql://[::1]:5432/db", false},
           {"host=/run/postgresql password=Pa@ss/TAIL dbname=tarvex", false},
           {"", false},
       })
    EXPECT_EQ(c.unescaped, UnescapedURICredentials(c.conninfo)) << c.conninfo;
}

}  // namespace
}  // namespace tarvex::platform::pg
