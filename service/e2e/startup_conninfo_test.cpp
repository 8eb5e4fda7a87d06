// A -postgres URI that libpq would misread is refused at start, without repeating it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2e/harness.h"

namespace tarvex::e2e {
namespace {

TEST(StartupConninfoTest, UnescapedPasswordIsRefusedWithoutBeingRepeated) {
  for (const std::string uri :
       {"postgresql://u:Pa@ssTAIL@localhost/db", "postgresql://u:Pa/ssTAIL@localhost/db"}) {
    SCOPED_TRACE(uri);
    Tarvex t({"-listen", "127.0.0.1:0", "-store", "postgres", "-postgres", uri});
    ASSERT_TRUE(t.Started());
    EXPECT_EQ(std::optional(2), t.ExitCode());
    EXPECT_EQ(
        "invalid -postgres flag: the user name or password of the URI holds an unescaped @ "
        "or /; percent-encode the password (@ as %40, / as %2F)\n",
        t.Stderr());
    EXPECT_EQ("", t.Stdout());
    EXPECT_EQ(std::string::npos, t.Stderr().find("ssTAIL"));
  }
}

}  // namespace
}  // namespace tarvex::e2e
